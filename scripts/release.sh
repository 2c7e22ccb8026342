#!/bin/sh
# Builds the release archive Pelorin-<version>-win32.zip:
#   bin/Pelorin.dll            stripped, with a debug link to the file beside it
#   bin/Pelorin.dll.debug      its debug information (DWARF)
#   bin/pelorin-send.exe       the sender (ships beside the application when it sends reports)
#   lib/                       libPelorin.dll.a and its copy libPelorin.a (MinGW),
#                              Pelorin.lib (MSVC), cmake/Pelorin/ (find_package),
#                              pkgconfig/pelorin.pc
#   include/                   Pelorin.h, PelorinVersion.h
#   cmake/mingw-i686.cmake     a cross toolchain that finds the archive through Pelorin_ROOT
#   docs/, README.md
# and the host archive Pelorin-<version>-linux-<machine>.tar.gz, the tools for
# the developers' machines and the server:
#   bin/pelorin-symbolize, bin/pelorin-server (when the tree has it), docs/, README.md
# The version is the project's (CMakeLists.txt), read back from the package.
#
#   scripts/release.sh [--from BUILD_DIR] [--host-from HOST_BUILD_DIR | --no-host] [--out DIR]
# Without --from it configures and builds build/release/tree (the library and
# the sender); with it, it packages that already-built win32 build tree. The
# same for the host tools with --host-from (build/release/host otherwise);
# --no-host leaves the host archive out. The archives go to DIR (default
# build/release); their paths are printed, one a line.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
from="" hostfrom="" host=1 out="$root/build/release"
while [ $# -gt 0 ]; do
  case "$1" in
  --from) from=$2; shift 2 ;;
  --host-from) hostfrom=$2; shift 2 ;;
  --no-host) host=0; shift ;;
  --out) out=$2; shift 2 ;;
  *) echo "usage: $0 [--from BUILD_DIR] [--host-from HOST_BUILD_DIR | --no-host] [--out DIR]" >&2; exit 2 ;;
  esac
done

if [ -z "$from" ]; then
  sh "$root/scripts/setup.sh"
  from=$root/build/release/tree
  cmake -S "$root" -B "$from" -G Ninja --toolchain "$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$from" -j "${PELORIN_JOBS:-$(nproc)}" >/dev/null
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
tree=$stage/tree
cmake --install "$from" --prefix "$tree" >/dev/null
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$tree/lib/cmake/Pelorin/PelorinConfigVersion.cmake")
[ -n "$version" ] || { echo "release: no version in the installed package" >&2; exit 1; }
name=Pelorin-$version-win32

# The debug information goes into a file of its own; the DLL keeps only a
# link to it (name and checksum), which debuggers and symbolizers follow.
# The toolchain's objcopy, as the build found it.
objcopy=$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' "$from/CMakeCache.txt")
[ -x "$objcopy" ] || { echo "release: no objcopy in $from/CMakeCache.txt" >&2; exit 1; }
(cd "$tree/bin" &&
  "$objcopy" --only-keep-debug Pelorin.dll Pelorin.dll.debug &&
  "$objcopy" --strip-all --add-gnu-debuglink=Pelorin.dll.debug Pelorin.dll &&
  "$objcopy" --strip-all pelorin-send.exe)

mkdir "$tree/docs" "$tree/cmake"
cp "$root"/docs/*.md "$tree/docs/"
cp "$root/cmake/archive-toolchain.cmake" "$tree/cmake/mingw-i686.cmake"
sed "s/@VERSION@/$version/g" "$root/cmake/archive-README.md" >"$tree/README.md"

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/$name.zip"
(cd "$tree" && zip -q -r -X "$out/$name.zip" .)
echo "$out/$name.zip"

[ "$host" -eq 1 ] || exit 0
# The host tools: built natively (clang, optimised), stripped; the README
# names the Debian packages their shared libraries come from.
if [ -z "$hostfrom" ]; then
  hostfrom=$root/build/release/host
  cmake -S "$root" -B "$hostfrom" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPELORIN_BUILD_TESTS=OFF >/dev/null
fi
tools=pelorin-symbolize
# pelorin-server where the tree has it.
if cmake --build "$hostfrom" --target help 2>/dev/null | grep -q '^pelorin-server:'; then
  tools="$tools pelorin-server"
fi
# shellcheck disable=SC2086 # one word per target
cmake --build "$hostfrom" -j "${PELORIN_JOBS:-$(nproc)}" --target $tools >/dev/null
machine=$(uname -m)
hostname=Pelorin-$version-linux-$machine
htree=$stage/$hostname
mkdir -p "$htree/bin" "$htree/docs"
needs=""
for t in $tools; do
  strip -o "$htree/bin/$t" "$hostfrom/bin/$t"
  # The libraries it names itself (not theirs), and the packages that hold them.
  for so in $(readelf -d "$hostfrom/bin/$t" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    lib=$(ldd "$hostfrom/bin/$t" | sed -n "s|^[[:space:]]*$so => \\(/[^ ]*\\) .*|\\1|p")
    [ -n "$lib" ] || continue
    needs="$needs $( (dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null) | sed 's/[:,].*//')"
  done
done
needs=$(printf '%s\n' $needs | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//')
for doc in symbolize.md server.md report-format.md; do
  [ ! -f "$root/docs/$doc" ] || cp "$root/docs/$doc" "$htree/docs/"
done
sed -e "s/@VERSION@/$version/g" -e "s/@MACHINE@/$machine/g" -e "s/@TOOLS@/$tools/g" \
  -e "s/@NEEDS@/$needs/g" "$root/cmake/host-archive-README.md" >"$htree/README.md"
rm -f "$out/$hostname.tar.gz"
tar -C "$stage" --owner=0 --group=0 -czf "$out/$hostname.tar.gz" "$hostname"
echo "$out/$hostname.tar.gz"
