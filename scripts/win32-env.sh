# shellcheck shell=dash
# Sourced by the scripts (sh: dash or bash): a Wine that runs 32-bit Windows programs, for the 32-bit release.
#
# This machine's kernel cannot run 32-bit code at all, so neither can Debian 12's Wine run a PE32.
# What runs one: Debian 13's Wine 10 with its 32-bit half (wine32:i386), in a Debian 13 tree made
# with debootstrap, whose 32-bit processes are emulated by qemu-i386 (user mode), which the kernel
# starts for every i386 ELF through a binfmt_misc entry. The 64-bit processes of that Wine
# (wineserver, services, 64-bit programs) run natively. Its prefix is a 64-bit one with the 32-bit
# side (WoW64), so programs of either width run in it, on a virtual screen or $DISPLAY.
#
# The tree is made once per recipe and kept machine-wide, for every clone (MIVORA_CACHE, default
# /var/cache/mivora, then wine32/<suite>-<key>/), the key being the digest of what makes it: the
# suite, the package list, the architecture and W32_RECIPE, this script's version of how a tree is
# made. A run never writes to it: each clone mounts it as the lower layer of an overlay whose upper
# layer is its own (build/wine32/upper), at build/wine32/tree, so two clones testing at once never
# share what they change. A new prefix is likewise a copy of one made once per key and kept beside
# the tree. Each stamp (stamp, prefix.stamp) is written last and lists every file with its size and
# every link with its target; a tree or prefix that does not match its stamp (a run killed while it
# was made, a file damaged since) is made again, never used. The .deb files debootstrap and apt
# fetch are kept in wine32/debs-<suite>/ and fetched once.
#
# Every command runs in a mount namespace of its own: /proc, /dev, /tmp (test folders and the X
# server's sockets), the repository and the prefix are mounted into the tree there, and vanish with
# the namespace's last process. The host sees no mount inside the tree (only the overlay that is the
# tree), so deleting the tree can never reach through one into /dev or /tmp.
#
#   wine32_setup         makes the tree (or finds it made), mounts the clone's overlay of it and
#                        registers the binfmt_misc entry; quiet when ready, and
#                        says what is missing when it cannot (returns 1)
#   wine32_ready         true when set up (no output, changes nothing)
#   wine32_made          true when the tree is made, mounted and registered or not (after a reboot
#                        neither is): wine32_setup then only mounts and registers
#   wine32_start         wine32_setup, then on first use copies the configured prefix of this tree
#                        (made once) into the prefix, and keeps a wineserver running
#   wine32_stop          ends the prefix's wineserver and with it every Wine process of the prefix
#   wine32_unmount       takes the clone's overlay down (scripts/test at its end); the next use
#                        mounts it again
#   wine32_exec PROGRAM ARGS...   runs a Windows program (a Linux path; either width) or a Wine
#                        command (wineboot, regedit) in the prefix, replacing the shell
#
# Environment: MIVORA_WINE32_HOME (default build/wine32) holds the overlay (tree/, upper/, work/),
# prefix/ and setup.log; MIVORA_WINE32_PREFIX chooses another prefix; MIVORA_WINE32_BINDS,
# colon-separated, names more folders to mount at their own paths; MIVORA_DEBIAN_MIRROR overrides
# the Debian archive that /etc/apt/sources.list* names; MIVORA_CACHE the machine-wide folder;
# MIVORA_CACHE_NOTES=1 has wine32_setup and wine32_start say on stderr, as 'cache: ...' lines for
# the stage runner, whether the tree and the prefix were reused or made.

# From sh, which cannot tell a sourced file its own path, the caller sets MIVORA_ROOT.
# shellcheck disable=SC3028 # bash names the sourced file; dash, which does not, is only run as a script
MIVORA_ROOT=${MIVORA_ROOT:-$(cd "$(dirname "${BASH_SOURCE:-$0}")/.." && pwd)}
if [ ! -f "$MIVORA_ROOT/scripts/win32-env.sh" ]; then
  echo "wine32: MIVORA_ROOT ($MIVORA_ROOT) is not the repository; set it before sourcing win32-env.sh from sh" >&2
  return 1
fi
W32_HOME=${MIVORA_WINE32_HOME:-$MIVORA_ROOT/build/wine32}
W32_TREE=$W32_HOME/tree
W32_UPPER=$W32_HOME/upper
W32_WORK=$W32_HOME/work
W32_PREFIX=${MIVORA_WINE32_PREFIX:-$W32_HOME/prefix}
W32_LOG=$W32_HOME/setup.log
W32_SUITE=trixie
# What the tree holds beyond debootstrap's minimal base. Without the preloaders programs fail with
# address conflicts; qemu-user brings qemu-i386 (statically linked); fonts-nanum draws Korean.
W32_PACKAGES="wine wine64 wine32:i386 wine64-preloader wine32-preloader:i386 qemu-user fonts-wine fonts-nanum"
# Bumped when a tree or a prefix is made otherwise, so that none of the old recipe is used.
W32_RECIPE=1
W32_CACHE=${MIVORA_CACHE:-/var/cache/mivora}/wine32
W32_DEBS=$W32_CACHE/debs-$W32_SUITE
W32_STAMP_FORMAT="mivora tree stamp 1"
# What made the tree; its digest names the folder (W32_MADE) that holds it, its stamp and its prefix.
W32_RECIPE_TEXT="recipe $W32_RECIPE
debootstrap --variant=minbase $W32_SUITE
packages $W32_PACKAGES
architecture $(uname -m)"
W32_MADE=$W32_CACHE/$W32_SUITE-$(printf '%s\n' "$W32_RECIPE_TEXT" | sha256sum | cut -c1-16)
W32_LOWER=$W32_MADE/tree
# The package list the tree was last installed with, inside the tree.
W32_STAMP=$W32_TREE/.mivora-tree
W32_BINFMT=/proc/sys/fs/binfmt_misc
W32_ENTRY=mivora-i386
W32_QEMU=/usr/bin/qemu-i386
# ELF header of a 32-bit x86 program or shared object (ET_EXEC or ET_DYN), and what of it to compare.
W32_MAGIC='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
W32_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
W32_WINE32=/usr/lib/wine/wine
W32_WINE64=/usr/lib/wine/wine64
W32_WINESERVER=/usr/lib/wine/wineserver64
# What wine32_start has set in the prefix; a prefix set up otherwise is set up again.
W32_PREFIX_SETTINGS="unmanaged windows; fonts; Gulim replaced by NanumGothic"

w32_say() { echo "wine32: $*" >&2; }

# The folders mounted into the tree at their own paths, colon-separated: /tmp (the tests' folders
# and the X server's sockets), the repository, the prefix when it lies elsewhere, and those the
# caller names.
w32_binds() {
  local binds="/tmp:$MIVORA_ROOT"
  case $W32_PREFIX/ in
    /tmp/*|"$MIVORA_ROOT"/*) ;;
    *) binds="$binds:$W32_PREFIX" ;;
  esac
  printf '%s' "$binds${MIVORA_WINE32_BINDS:+:$MIVORA_WINE32_BINDS}"
}

# Runs a command inside a tree, in a private mount namespace, from the current directory.
# The mounts are made by this inner script; they end with the namespace.
# shellcheck disable=SC2016 # expanded by the sh that runs it inside the namespace
W32_ENTER='
set -e
tree=$1 cwd=$2 binds=$3
shift 3
mount -t proc proc "$tree/proc"
mount --rbind /dev "$tree/dev"
old_ifs=$IFS
IFS=:
for folder in $binds; do
  [ -n "$folder" ] && [ -d "$folder" ] || continue
  mkdir -p "$tree$folder"
  mount --bind "$folder" "$tree$folder"
done
IFS=$old_ifs
exec chroot "$tree" /usr/bin/env --chdir="$cwd" "$@"
'

w32_enter_tree() {
  local tree=$1
  shift
  unshare --mount --propagation private -- /bin/sh -c "$W32_ENTER" wine32-enter \
    "$tree" "$(pwd -P)" "$(w32_binds)" "$@"
}

# The Debian archive this machine's apt uses (its first deb.debian.org-like main archive).
w32_mirror() {
  local found
  if [ -n "${MIVORA_DEBIAN_MIRROR:-}" ]; then
    echo "$MIVORA_DEBIAN_MIRROR"
    return
  fi
  found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
    | sed -n -e 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' \
             -e 's/^deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\([^[:space:]]*\).*/\2/p' \
    | grep -E '/debian/?$' | head -n 1)
  echo "${found:-http://deb.debian.org/debian}"
}

# True when no mount of this mount namespace lies at or under the folder. The kernel writes a mount
# point with octal escapes for blanks, tabs, newlines and backslashes (\040, \011, \012, \134), and
# as the real path: decoded, and compared with the folder's real path, reached through no link.
# The folder goes to awk through the environment, where backslashes stay as they are.
w32_unmounted() {
  local real
  real=$(realpath -m -- "$1") || return 1
  # shellcheck disable=SC2016 # awk's own variables
  ! W32_FOLDER=$real awk '
    function decode(s,   out, i, digits) {
      out = ""
      while ((i = index(s, "\\")) > 0) {
        digits = substr(s, i + 1, 3)
        if (digits ~ /^[0-7][0-7][0-7]$/) {
          out = out substr(s, 1, i - 1) sprintf("%c", substr(digits, 1, 1) * 64 + substr(digits, 2, 1) * 8 + substr(digits, 3, 1))
          s = substr(s, i + 4)
        } else {
          out = out substr(s, 1, i)
          s = substr(s, i + 1)
        }
      }
      return out s
    }
    BEGIN { f = ENVIRON["W32_FOLDER"] }
    { point = decode($5) }
    point == f || index(point, f "/") == 1 { found = 1 }
    END { exit !found }' /proc/self/mountinfo
}

# Deletes a tree, never through a mount.
w32_remove_tree() {
  [ -e "$1" ] || return 0
  if ! w32_unmounted "$1"; then
    w32_say "something is mounted inside $1 (see /proc/self/mountinfo); not deleting it"
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# Registers qemu-i386 for 32-bit x86 ELF files, machine-wide; gone after a reboot, so checked each
# time. The F flag opens the interpreter now, so that it also runs inside the tree.
w32_binfmt() {
  local entry magic mask
  if [ ! -e "$W32_BINFMT/register" ]; then
    if ! mount -t binfmt_misc binfmt_misc "$W32_BINFMT" 2>/dev/null || [ ! -e "$W32_BINFMT/register" ]; then
      w32_say "binfmt_misc is not available (mount -t binfmt_misc binfmt_misc $W32_BINFMT failed): the kernel" \
        "needs CONFIG_BINFMT_MISC, and this must run as root outside a container that hides /proc/sys/fs"
      return 1
    fi
  fi
  if [ "$(cat "$W32_BINFMT/status" 2>/dev/null)" != enabled ]; then
    w32_say "binfmt_misc is switched off machine-wide ($W32_BINFMT/status); echo 1 > $W32_BINFMT/status"
    return 1
  fi
  entry=$W32_BINFMT/$W32_ENTRY
  # As the kernel shows them: hexadecimal digits only.
  magic=$(printf "%s\n" "$W32_MAGIC" | sed 's/\\x//g')
  mask=$(printf "%s\n" "$W32_MASK" | sed 's/\\x//g')
  if [ -e "$entry" ]; then
    # Any enabled entry of ours will do, whichever tree's qemu-i386 it opened: another checkout may
    # have registered it, and its programs may be running.
    if grep -qx enabled "$entry" && grep -q '^flags:.*F' "$entry" && grep -qx "magic $magic" "$entry" \
        && grep -qx "mask $mask" "$entry"; then
      return 0
    fi
    echo -1 > "$entry" || return 1
  fi
  # The machine-wide tree's, which outlives any clone.
  if [ ! -x "$W32_LOWER$W32_QEMU" ]; then
    w32_say "no $W32_LOWER$W32_QEMU to register"
    return 1
  fi
  # The kernel decodes the \x escapes itself.
  if ! printf '%s\n' ":$W32_ENTRY:M::$W32_MAGIC:$W32_MASK:$W32_LOWER$W32_QEMU:F" > "$W32_BINFMT/register"; then
    w32_say "could not register qemu-i386 with binfmt_misc ($W32_BINFMT/register)"
    return 1
  fi
}

w32_note() {
  [ "${MIVORA_CACHE_NOTES:-}" = 1 ] && echo "cache: $*" >&2
  return 0
}

# Every entry of a folder, in a stable order: a file with its size, a link with its target, and
# anything else (a folder, a device) with its type.
w32_listing() {
  (cd "$1" && find . -mindepth 1 \( -type f -printf 'f %P %s\n' \) -o \( -type l -printf 'l %P -> %l\n' \) \
    -o -printf '%y %P\n') | LC_ALL=C sort
}

# What a stamp starts with: its format and what made the folder it stamps.
w32_stamp_head() {
  printf '%s\n%s\n%s\n---\n' "$W32_STAMP_FORMAT" "$W32_RECIPE_TEXT" "$1"
}

# Writes the stamp of a folder whole, after everything in it. $3: what else made it (a prefix's settings).
w32_stamp_write() {
  { w32_stamp_head "$3" && w32_listing "$1"; } > "$2.new" && sync "$2.new" && mv "$2.new" "$2"
}

# Says why a folder does not hold what its stamp lists (nothing when it does).
w32_stamp_mismatch() {
  local first
  if [ ! -f "$2" ]; then
    if [ -e "$1" ]; then echo "it has no stamp: it was never finished"; else echo "it is not made yet"; fi
    return
  fi
  if [ "$(head -c "$(w32_stamp_head "$3" | wc -c)" "$2")" != "$(w32_stamp_head "$3")" ]; then
    echo "its stamp is of another recipe or format"
    return
  fi
  if [ ! -d "$1" ]; then
    echo "the tree its stamp lists is gone"
    return
  fi
  first=$({ w32_stamp_head "$3" && w32_listing "$1"; } | cmp - "$2" 2>&1) || \
    echo "it does not hold what its stamp lists (${first:-a difference})"
}

# Makes the tree into $W32_MADE/tree.new, then moves it to $W32_LOWER.
w32_make_tree() {
  local mirror new
  mirror=$(w32_mirror)
  new=$W32_MADE/tree.new
  w32_remove_tree "$new" || return 1
  if ! command -v debootstrap >/dev/null 2>&1; then
    w32_say "debootstrap is not installed (scripts/install-deps installs it)"
    return 1
  fi
  mkdir -p "$W32_DEBS/partial" || return 1
  w32_say "making the 32-bit Wine once: Debian $W32_SUITE from $mirror into $W32_LOWER (a few minutes, about 2.5 GB)"
  # In a namespace of its own, so that what debootstrap mounts in the new tree cannot outlive it.
  if ! unshare --mount --propagation private -- debootstrap --variant=minbase --cache-dir="$W32_DEBS" \
      "$W32_SUITE" "$new" "$mirror" >>"$W32_LOG" 2>&1; then
    w32_say "debootstrap of Debian $W32_SUITE from $mirror failed: is the archive reachable? The end of $W32_LOG:"
    tail -n 5 "$W32_LOG" >&2
    return 1
  fi
  w32_install "$new" || return 1
  mv "$new" "$W32_LOWER"
}

# True when a dpkg run in the tree ended half-way (an apt killed or cut off while it installed): dpkg
# leaves its journal in updates/, or packages neither installed nor removed, and apt refuses every
# later install ("dpkg was interrupted") until dpkg --configure -a has finished the work.
w32_dpkg_interrupted() {
  [ -n "$(ls -A "$1/var/lib/dpkg/updates" 2>/dev/null)" ] \
    || grep -Eq '^Status: [a-z]+ [a-z]+ (half-installed|unpacked|half-configured|triggers-awaited|triggers-pending)$' \
      "$1/var/lib/dpkg/status" 2>/dev/null
}

# Installs W32_PACKAGES into a tree (also when the list grew since the tree was made), first finishing
# what an interrupted dpkg left: dpkg --configure -a, then apt mends what that leaves broken. The
# .deb files go to the machine-wide $W32_DEBS, mounted into the tree at its own path.
w32_install() {
  local apt_debs="-o Dir::Cache::Archives=$W32_DEBS/"
  mkdir -p "$W32_DEBS/partial" || return 1
  cp /etc/resolv.conf "$1/etc/resolv.conf" 2>/dev/null || true
  if w32_dpkg_interrupted "$1"; then
    w32_say "an earlier install in $1 was interrupted: repairing it (dpkg --configure -a), then installing again"
    # shellcheck disable=SC2016 # $1 is the inner sh's, apt's options
    if ! (cd / && MIVORA_WINE32_BINDS=$W32_DEBS w32_enter_tree "$1" /bin/sh -c '
          export DEBIAN_FRONTEND=noninteractive
          dpkg --configure -a && apt-get $1 install -f -y -q' repair "$apt_debs") </dev/null >>"$W32_LOG" 2>&1; then
      w32_say "repairing the interrupted install in $1 failed. The end of $W32_LOG:"
      tail -n 5 "$W32_LOG" >&2
      return 1
    fi
  fi
  # shellcheck disable=SC2016 # $1 and $2 are the inner sh's: apt's options, the list of packages
  if ! (cd / && MIVORA_WINE32_BINDS=$W32_DEBS w32_enter_tree "$1" /bin/sh -c '
        export DEBIAN_FRONTEND=noninteractive
        dpkg --add-architecture i386 && apt-get update -q &&
        apt-get $1 install -y -q --no-install-recommends $2' install "$apt_debs" "$W32_PACKAGES") \
      </dev/null >>"$W32_LOG" 2>&1; then
    w32_say "installing Wine into the tree failed: is the archive reachable? The end of $W32_LOG:"
    tail -n 5 "$W32_LOG" >&2
    return 1
  fi
  echo "$W32_PACKAGES" > "$1/.mivora-tree"
}

# Something of this key made machine-wide (the tree, the prefix): checked against its stamp, or
# made again by a function and stamped, under the key's lock (one clone makes it while the others
# wait). Arguments: what it is, its folder, its stamp, what else made it, the function that makes it.
w32_made_once() (
  mkdir -p "$W32_MADE" || exit 1
  exec 8>"$W32_MADE/lock"
  flock 8
  why=$(w32_stamp_mismatch "$2" "$3" "$4")
  if [ -z "$why" ]; then
    w32_note "32-bit Wine's $1 reused"
    exit 0
  fi
  w32_say "making the 32-bit Wine's $1 in $W32_MADE, since $why"
  rm -f "$3"
  "$5" 8>&- || exit 1
  w32_stamp_write "$2" "$3" "$4" || exit 1
  w32_note "32-bit Wine's $1 made"
)

# The tree again from nothing, and with it its prefix.
w32_remake_tree() {
  rm -f "$W32_MADE/prefix.stamp"
  w32_remove_tree "$W32_MADE/prefix" && w32_remove_tree "$W32_LOWER" && w32_make_tree
}

w32_lower() {
  w32_made_once tree "$W32_LOWER" "$W32_MADE/stamp" "" w32_remake_tree
}

# True when the clone's overlay of this key's tree is mounted.
w32_mounted() {
  [ "$(cat "$W32_HOME/mounted" 2>/dev/null)" = "$W32_MADE" ] && mountpoint -q "$W32_TREE"
}

# Mounts the clone's overlay: the machine-wide tree below, the clone's own upper layer above (emptied
# when it was another tree's).
w32_mount() {
  if mountpoint -q "$W32_TREE" && ! umount "$W32_TREE"; then
    w32_say "could not unmount the older tree at $W32_TREE (in use?)"
    return 1
  fi
  # A tree of its own that an older version of this script made here is deleted.
  w32_remove_tree "$W32_TREE" || return 1
  if [ "$(cat "$W32_HOME/mounted" 2>/dev/null)" != "$W32_MADE" ]; then
    rm -f "$W32_HOME/mounted"
    w32_remove_tree "$W32_UPPER" && w32_remove_tree "$W32_WORK" || return 1
  fi
  mkdir -p "$W32_TREE" "$W32_UPPER" "$W32_WORK" || return 1
  if ! mount -t overlay overlay -o "lowerdir=$W32_LOWER,upperdir=$W32_UPPER,workdir=$W32_WORK" "$W32_TREE"; then
    w32_say "could not mount the overlay of $W32_LOWER at $W32_TREE (the kernel needs overlayfs)"
    return 1
  fi
  echo "$W32_MADE" > "$W32_HOME/mounted"
}

wine32_unmount() {
  if mountpoint -q "$W32_TREE" 2>/dev/null; then
    umount "$W32_TREE" || umount -l "$W32_TREE"
  fi
}

wine32_made() {
  if w32_mounted; then
    [ "$(cat "$W32_STAMP" 2>/dev/null)" = "$W32_PACKAGES" ] && ! w32_dpkg_interrupted "$W32_TREE"
  else
    [ -f "$W32_MADE/stamp" ]
  fi
}

wine32_ready() {
  w32_mounted && wine32_made && [ -e "$W32_BINFMT/$W32_ENTRY" ] && grep -qx enabled "$W32_BINFMT/$W32_ENTRY" 2>/dev/null
}

wine32_setup() (
  if [ "$(id -u)" != 0 ]; then
    w32_say "needs root: it makes a chroot tree, mounts it and into it and registers qemu-i386 with binfmt_misc"
    exit 1
  fi
  mkdir -p "$W32_HOME" || exit 1
  # One setup at a time (the test command and a lone test run may meet).
  exec 9>"$W32_HOME/setup.lock"
  flock 9
  if ! w32_mounted; then
    : > "$W32_LOG"
    w32_lower 9>&- || exit 1
    w32_mount || exit 1
  else
    w32_note "32-bit Wine's tree reused (mounted)"
  fi
  if ! wine32_made; then
    # The list of packages in the clone's tree differs, or an install in it was interrupted: the
    # clone's tree is mended in place (its upper layer), not made again.
    w32_install "$W32_TREE" 9>&- || exit 1
  fi
  w32_binfmt || exit 1
  # The whole road once: an i386 ELF in the tree, started by the kernel through qemu-i386.
  local version
  version=$(cd / && w32_enter_tree "$W32_TREE" "$W32_WINE32" --version 2>&1 9>&-)
  case $version in
    wine-*) ;;
    *)
      w32_say "the 32-bit Wine loader does not run: $version"
      exit 1
      ;;
  esac
)

w32_export() {
  export WINEPREFIX="$W32_PREFIX"
  export WINEARCH=win64
  export WINEDEBUG="${WINEDEBUG--all}"
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES-mscoree,mshtml=}"
}

# The loader for a program: the 32-bit one for a PE32 file (so that the process started is the
# program itself, not start.exe handing it on), the 64-bit one for anything else.
w32_loader() {
  local offset
  if [ -f "$1" ] && [ "$(od -An -c -N2 "$1" 2>/dev/null | tr -d ' ')" = MZ ]; then
    offset=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    if [ "$(od -An -tx1 -j"$offset" -N6 "$1" | tr -d ' \n')" = 504500004c01 ]; then
      echo "$W32_WINE32"
      return
    fi
  fi
  echo "$W32_WINE64"
}

# The current directory must be inside one of the mounted folders, or the program would not find it.
w32_visible() {
  local here old_ifs folder
  here=$(pwd -P)
  [ "$here" = / ] && return 0
  old_ifs=$IFS
  IFS=:
  for folder in $(w32_binds); do
    case $here/ in "$folder"/*) IFS=$old_ifs; return 0 ;; esac
  done
  IFS=$old_ifs
  w32_say "the current directory $here is not mounted into the tree: run from /tmp or $MIVORA_ROOT, or name it in MIVORA_WINE32_BINDS"
  return 1
}

wine32_exec() {
  if ! wine32_ready; then
    wine32_setup || exit 1
  fi
  w32_visible || exit 1
  w32_export
  exec unshare --mount --propagation private -- /bin/sh -c "$W32_ENTER" wine32-enter \
    "$W32_TREE" "$(pwd -P)" "$(w32_binds)" "$(w32_loader "$1")" "$@"
}

# \134 is the backslash.
w32_winepath() { echo "Z:$(echo "$1" | tr / '\134')"; }

# Creates and configures the prefix W32_PREFIX: fonts and the window settings the tests rely on.
w32_configure_prefix() (
  w32_export
  cd / || exit 1
  mkdir -p "$W32_PREFIX"
  # The wineserver keeps the output it was started with open: never a caller's pipe.
  w32_enter_tree "$W32_TREE" "$W32_WINESERVER" -p </dev/null >/dev/null 2>&1
  w32_enter_tree "$W32_TREE" "$W32_WINE64" wineboot </dev/null >/dev/null 2>&1
  # Fonts: Wine's own and NanumGothic, as in the 64-bit prefix. The launcher asks for 굴림
  # (Gulim); this Wine rewrites FontSubstitutes whenever a program of another language starts,
  # so the name goes to NanumGothic through Wine's own font replacements, which it leaves alone.
  # Without a window manager EndDialog waits 2 s unless windows are unmanaged.
  mkdir -p "$W32_PREFIX/drive_c/windows/Fonts"
  cp "$W32_TREE"/usr/share/wine/fonts/*.ttf "$W32_PREFIX/drive_c/windows/Fonts/" 2>/dev/null
  cp "$W32_TREE/usr/share/fonts/truetype/nanum/NanumGothic.ttf" "$W32_PREFIX/drive_c/windows/Fonts/" || exit 1
  reg=$W32_PREFIX/mivora.reg
  printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
    '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' '"Managed"="N"' '"Decorated"="N"' '' \
    '[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]' '"굴림"="NanumGothic"' '"Gulim"="NanumGothic"' '' \
    '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\Fonts]' \
    '"NanumGothic (TrueType)"="NanumGothic.ttf"' '' \
    | iconv -f UTF-8 -t UTF-16LE | { printf '\377\376'; cat; } > "$reg"
  w32_enter_tree "$W32_TREE" "$W32_WINE64" regedit /S "$(w32_winepath "$reg")" </dev/null >/dev/null 2>&1 \
    || exit 1
  echo "$W32_PREFIX_SETTINGS" > "$W32_PREFIX/.mivora-configured"
)

# Chooses the prefix the functions after it work in (in a subshell: for it alone).
w32_use_prefix() { W32_PREFIX=$1; }

# The configured prefix of this tree, made beside it in prefix.new, its wineserver ended before it is
# moved into place. An ended server need not have written out its last changes: wine32_start imports
# the settings again into each copy.
w32_make_prefix() (
  w32_use_prefix "$W32_MADE/prefix.new"
  w32_remove_tree "$W32_MADE/prefix" && w32_remove_tree "$W32_PREFIX" || exit 1
  w32_configure_prefix || exit 1
  (w32_export; cd / && w32_enter_tree "$W32_TREE" "$W32_WINESERVER" -k && \
    w32_enter_tree "$W32_TREE" "$W32_WINESERVER" -w) </dev/null >/dev/null 2>&1
  mv "$W32_PREFIX" "$W32_MADE/prefix"
)

w32_prefix_template() {
  w32_made_once prefix "$W32_MADE/prefix" "$W32_MADE/prefix.stamp" "$W32_PREFIX_SETTINGS" w32_make_prefix
}

# Creates the prefix on first use, a copy of the tree's configured one, and keeps a wineserver
# running, so that later programs start without waiting for Wine's services.
wine32_start() {
  # What setup reused it says when it is called itself.
  (MIVORA_CACHE_NOTES=; wine32_setup) || return 1
  (
    w32_export
    cd / || exit 1
    if [ "$(cat "$W32_PREFIX/.mivora-configured" 2>/dev/null)" != "$W32_PREFIX_SETTINGS" ]; then
      w32_prefix_template || exit 1
      # What is there is unfinished, or set up otherwise: its wineserver ended, it is replaced.
      [ -d "$W32_PREFIX" ] && w32_enter_tree "$W32_TREE" "$W32_WINESERVER" -k </dev/null >/dev/null 2>&1
      w32_remove_tree "$W32_PREFIX" && w32_remove_tree "$W32_PREFIX.new" || exit 1
      # Under the key's lock, shared: never while another clone makes the prefix again.
      mkdir -p "$(dirname "$W32_PREFIX")" && (exec 8>"$W32_MADE/lock" && flock -s 8 && \
        cp -a "$W32_MADE/prefix" "$W32_PREFIX.new") && mv "$W32_PREFIX.new" "$W32_PREFIX" || exit 1
    fi
    w32_enter_tree "$W32_TREE" "$W32_WINESERVER" -p </dev/null >/dev/null 2>&1
    w32_enter_tree "$W32_TREE" "$W32_WINE64" wineboot </dev/null >/dev/null 2>&1
    # The settings again, into the running server: the copy's registry holds what the template's
    # server wrote out before it was ended, which need not be the last import (a server ended with -k
    # does not write its registry out first).
    w32_enter_tree "$W32_TREE" "$W32_WINE64" regedit /S "$(w32_winepath "$W32_PREFIX/mivora.reg")" \
      </dev/null >/dev/null 2>&1
  )
}

wine32_stop() {
  [ -x "$W32_TREE$W32_WINESERVER" ] || return 0
  (w32_export; cd / && w32_enter_tree "$W32_TREE" "$W32_WINESERVER" -k) </dev/null >/dev/null 2>&1 || true
}
