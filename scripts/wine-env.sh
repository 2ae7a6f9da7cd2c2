# shellcheck shell=bash
# Sourced by the scripts: one Wine prefix for the project's tests and demo, inside the build folder.
MIVORA_ROOT=${MIVORA_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX=${MIVORA_WINEPREFIX:-$MIVORA_ROOT/build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

# Creates the prefix on first use and keeps a wineserver running, so that later Wine processes start in
# about 0.1 s and no test waits on Wine's background services holding its output pipe.
wine_start() {
  local fresh=0
  [ -f "$WINEPREFIX/system.reg" ] || fresh=1
  mkdir -p "$WINEPREFIX"
  "$WINESERVER" -p </dev/null >/dev/null 2>&1
  "$WINE64" wineboot </dev/null >/dev/null 2>&1
  if [ "$fresh" = 1 ] || [ ! -f "$WINEPREFIX/.mivora-configured" ]; then
    # Fonts: this Wine does not read its own fonts from /usr/share, and Korean text needs NanumGothic
    # under the names the launcher asks for.
    mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
    cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
    cp /usr/share/fonts/truetype/nanum/NanumGothic.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
    local reg="$WINEPREFIX/mivora.reg"
    # Without a window manager EndDialog waits 2 s unless windows are unmanaged.
    printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
      '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' '"Managed"="N"' '"Decorated"="N"' '' \
      '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]' \
      '"굴림"="NanumGothic"' '"Gulim"="NanumGothic"' '' \
      '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\Fonts]' \
      '"NanumGothic (TrueType)"="NanumGothic.ttf"' '' \
      | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } > "$reg"
    "$WINE64" regedit /S "$(winepath_w "$reg")" </dev/null >/dev/null 2>&1
    touch "$WINEPREFIX/.mivora-configured"
  fi
}

winepath_w() { printf 'Z:%s\n' "${1//\//\\}"; }

wine_stop() { "$WINESERVER" -k 2>/dev/null || true; }
