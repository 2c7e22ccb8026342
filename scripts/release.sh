#!/bin/sh
# Builds the release archive Pelorin-<version>-win32.zip:
#   bin/Pelorin.dll            stripped, with a debug link to the file beside it
#   bin/Pelorin.dll.debug      its debug information (DWARF)
#   lib/                       libPelorin.dll.a (MinGW), Pelorin.lib (MSVC),
#                              cmake/Pelorin/ (find_package), pkgconfig/pelorin.pc
#   include/                   Pelorin.h, PelorinVersion.h
#   docs/, README.md
# The version is the project's (CMakeLists.txt), read back from the package.
#
#   scripts/release.sh [--from BUILD_DIR] [--out DIR]
# Without --from it configures and builds build/release/tree (the library only);
# with it, it packages that already-built win32 build tree. The archive goes to
# DIR (default build/release); its path is printed.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
from="" out="$root/build/release"
while [ $# -gt 0 ]; do
  case "$1" in
  --from) from=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  *) echo "usage: $0 [--from BUILD_DIR] [--out DIR]" >&2; exit 2 ;;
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
  "$objcopy" --strip-all --add-gnu-debuglink=Pelorin.dll.debug Pelorin.dll)

mkdir "$tree/docs"
cp "$root"/docs/*.md "$tree/docs/"
sed "s/@VERSION@/$version/g" "$root/cmake/archive-README.md" >"$tree/README.md"

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/$name.zip"
(cd "$tree" && zip -q -r -X "$out/$name.zip" .)
echo "$out/$name.zip"
