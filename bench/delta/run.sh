#!/usr/bin/env bash
# Measures a delta on a real pair of files that the project's scripts can fetch: libmergedlo.so
# from Debian's libreoffice-core 4:7.4.7-1+deb12u13 and +deb12u14, one small source patch apart.
# Reports the patch Debian's bsdiff makes (size, time), the new file compressed whole by zstd -19
# for comparison, and the launcher's streaming apply on the host (time, peak memory, and that it
# rebuilds the new file byte for byte). Writes its figures to stdout; bench/delta/RESULTS.md keeps a run.
#
#   bench/delta/run.sh      (needs bsdiff, zstd, GNU time, g++ and libbz2-dev: scripts/install-deps)
#
# The two .deb files (about 40 MB each) are fetched with apt-get download into build/bench-delta
# and kept there for the next run. Never run by the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work="$root/build/bench-delta"
old_version="4:7.4.7-1+deb12u13"
new_version="4:7.4.7-1+deb12u14"
library=usr/lib/libreoffice/program/libmergedlo.so
mkdir -p "$work"
cd "$work"

for version in "$old_version" "$new_version"; do
  tag=${version##*+}
  if [ ! -f "$tag/$library" ]; then
    rm -rf "$tag" ./libreoffice-core_*"$tag"*_amd64.deb
    apt-get download -q "libreoffice-core=$version"
    mkdir -p "$tag"
    dpkg-deb -x ./libreoffice-core_*"${tag}"_amd64.deb "$tag"
  fi
done
old="$work/deb12u13/$library"
new="$work/deb12u14/$library"

# The apply as the launcher builds it, but for the host and optimized (the host preset carries the
# sanitizers, which would measure themselves).
g++ -std=c++17 -O2 -I"$root" "$root/delta/delta_apply.cpp" "$root/bench/delta/apply_file.cpp" -lbz2 \
  -o "$work/apply_file"

start=$(date +%s%N)
/usr/bin/time -f "%M" -o "$work/bsdiff.rss" bsdiff "$old" "$new" "$work/libmergedlo.bsdiff"
bsdiff_ms=$((($(date +%s%N) - start) / 1000000))
zstd -q -19 -f -o "$work/libmergedlo.so.zst" "$new"

new_size=$(stat -c %s "$new")
/usr/bin/time -f "%M" -o "$work/apply.rss" \
  "$work/apply_file" "$old" "$work/libmergedlo.bsdiff" "$work/rebuilt.so" "$new_size" >"$work/apply.out"
cmp "$work/rebuilt.so" "$new"

echo "old file:                $(stat -c %s "$old") bytes ($old_version)"
echo "new file:                $new_size bytes ($new_version)"
echo "new file, zstd -19:      $(stat -c %s "$work/libmergedlo.so.zst") bytes"
echo "bsdiff patch:            $(stat -c %s "$work/libmergedlo.bsdiff") bytes"
echo "bsdiff:                  ${bsdiff_ms} ms, peak RSS $(cat "$work/bsdiff.rss") KiB"
echo "apply (host, streaming): $(sed -n 's/^seconds //p' "$work/apply.out") s, peak RSS $(cat "$work/apply.rss") KiB"
echo "rebuilt file:            identical to the new file"
