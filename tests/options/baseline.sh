#!/bin/sh
# Builds Pelorin.dll as it was at a commit of this repository, once, into OUT:
#   baseline.sh SOURCE COMMIT OUT
# Exit 77 (skipped) when the source is not a git clone that holds the commit.
set -e
src=$1 commit=$2 out=$3
[ -f "$out/Pelorin.dll" ] && exit 0
if ! git -C "$src" cat-file -e "$commit^{commit}" 2>/dev/null; then
  echo "commit $commit is not in $src: nothing to compare with"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src"
git -C "$src" archive "$commit" | tar -x -C "$tmp/src"
cmake -S "$tmp/src" -B "$tmp/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$tmp/src/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$tmp/build" --target Pelorin -j 4 >/dev/null
mkdir -p "$out"
cp "$tmp/build/bin/Pelorin.dll" "$out/Pelorin.dll.part"
mv "$out/Pelorin.dll.part" "$out/Pelorin.dll"
echo "built $out/Pelorin.dll from $commit"
