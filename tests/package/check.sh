#!/bin/sh
# How an application gets Pelorin, tried end to end: each case builds a small
# consumer the way its users would, runs it under Wine (it crashes on purpose)
# and reads the report it left.
#
#   check.sh CASE SOURCE_DIR BUILD_DIR WORK_DIR WINE_PREFIX
#     install     cmake --install; find_package consumers (C, C++) and a
#                 pkg-config makefile consumer, all linked by MinGW ld
#     subproject  Pelorin built inside a consumer through FetchContent
#     lld_link    an MSVC-style program linked against Pelorin.lib by lld-link,
#                 by hand and as a clang-cl CMake project using the package
#     release     scripts/release.sh; consumers built from the unpacked archive only,
#                 found under a toolchain that looks for packages only under
#                 its find roots; the host archive's tools run
# The tools come from the environment, as the build found them: CC, CXX (MinGW),
# OBJDUMP, NM, CLANG, CLANG_CL, LLD_LINK, LLVM_MT, DLLTOOL (LLVM's), SYMBOLIZER.
set -e
case=$1 src=$2 bin=$3 work=$4 prefix=$5
jobs=3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# run DIR EXE [ARGS...]: runs DIR/EXE under Wine from DIR; its output in $work/out.txt.
run() {
  dir=$1 exe=$2
  shift 2
  rc=0
  (cd "$dir" && "$src/scripts/wine-run.sh" "$prefix" "$exe" "$@") >"$work/out.txt" 2>&1 || rc=$?
  cat "$work/out.txt"
  [ "$rc" -ne 0 ] || fail "$exe ended normally; it should have crashed"
}

# expect_report DIR NAME EXE: DIR/NAME.ZRL holds one report of EXE's access violation.
expect_report() {
  file=$1/$2.ZRL
  [ -f "$file" ] || fail "no report $file"
  text=$(tr -d '\r' <"$file")
  [ "$(printf '%s\n' "$text" | grep -c '^=========================$')" -eq 1 ] || fail "not one report in $file"
  printf '%s\n' "$text" | grep -q "^C0000005 (ACCESS_VIOLATION), Address [0-9A-F]\{8\} (.*), Faulting module is .*\\\\$3, $" ||
    fail "$file: no access violation in $3"
  printf '%s\n' "$text" | grep -q '^Call stack:$' || fail "$file: no call stack"
}

# expect_files DIR: the files under DIR are exactly those on standard input.
expect_files() {
  (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/files.txt"
  LC_ALL=C sort >"$work/expected.txt"
  diff -u "$work/expected.txt" "$work/files.txt" || fail "unexpected files under $1"
}

# consumer BUILD_DIR [CMAKE ARGS...]: configures and builds tests/package/consumer.
consumer() {
  dir=$1
  shift
  cmake -S "$src/tests/package/consumer" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >"$work/configure.txt" 2>&1 ||
    { cat "$work/configure.txt"; fail "consumer does not configure"; }
  cmake --build "$dir" -j "$jobs" >"$work/build.txt" 2>&1 || { cat "$work/build.txt"; fail "consumer does not build"; }
}

# run_consumers DIR: the C and C++ consumers in DIR start with only Pelorin.dll
# beside them, and crash into a report.
run_consumers() {
  dll=$(cat "$1/pelorin-dll.txt")
  [ "$(basename "$dll")" = Pelorin.dll ] && [ -f "$dll" ] || fail "\$<TARGET_FILE:Pelorin::Pelorin> is '$dll'"
  [ -f "$1/Pelorin.dll" ] || fail "\$<TARGET_RUNTIME_DLLS> did not copy Pelorin.dll beside the consumer"
  run "$1" consumer_c.exe ConsumerC
  grep -q "^header $version $version" "$work/out.txt" || fail "header version is not $version"
  grep -q "^dll $version.0" "$work/out.txt" || fail "DLL version resource is not $version.0"
  expect_report "$1" ConsumerC consumer_c.exe
  run "$1" consumer_cpp.exe ConsumerCpp
  grep -q "^processing order 42" "$work/out.txt" || fail "the C++ consumer did not start"
  expect_report "$1" ConsumerCpp consumer_cpp.exe
}

installed_files() {
  cat <<EOF
bin/Pelorin.dll
bin/pelorin-send.exe
include/Pelorin.h
include/PelorinVersion.h
lib/Pelorin.lib
lib/libPelorin.a
lib/cmake/Pelorin/PelorinConfig.cmake
lib/cmake/Pelorin/PelorinConfigVersion.cmake
lib/libPelorin.dll.a
lib/pkgconfig/pelorin.pc
EOF
}

rm -rf "$work"
mkdir -p "$work"
version=$(sed -n 's/^#define PELORIN_VERSION_STRING "\(.*\)"$/\1/p' "$bin/include/PelorinVersion.h")
[ -n "$version" ] || fail "no version in $bin/include/PelorinVersion.h"

case "$case" in
install)
  cmake --install "$bin" --prefix "$work/prefix" >/dev/null
  installed_files | expect_files "$work/prefix"
  # Relocatable: nothing in the package points back at the build.
  ! grep -rlF -e "$bin" -e "$src" "$work/prefix/lib/cmake" "$work/prefix/lib/pkgconfig" || fail "build paths in the package"

  consumer "$work/cmake" --toolchain "$src/cmake/mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$work/prefix"
  grep -q "Pelorin package $version" "$work/configure.txt" || fail "find_package did not report version $version"
  run_consumers "$work/cmake"

  mkdir "$work/make"
  PKG_CONFIG_LIBDIR="$work/prefix/lib/pkgconfig" make -s -C "$work/make" \
    -f "$src/tests/package/consumer/Makefile" SRC="$src/tests/package/consumer" CC="$CC" || fail "the makefile consumer does not build"
  cp "$work/prefix/bin/Pelorin.dll" "$work/make/"
  run "$work/make" consumer_make.exe ConsumerMake
  expect_report "$work/make" ConsumerMake consumer_make.exe

  # -static: ld looks for libPelorin.a, then Pelorin.lib (MSVC's); the first
  # must be there and be the MinGW import library.
  mkdir "$work/static"
  PKG_CONFIG_LIBDIR="$work/prefix/lib/pkgconfig" make -s -C "$work/static" \
    -f "$src/tests/package/consumer/Makefile" SRC="$src/tests/package/consumer" CC="$CC" \
    LDFLAGS="-static -Wl,--trace" >"$work/static.txt" 2>&1 || { cat "$work/static.txt"; fail "the -static consumer does not build"; }
  grep -q 'lib/libPelorin\.a' "$work/static.txt" || { cat "$work/static.txt"; fail "-static -lPelorin did not take libPelorin.a"; }
  ! grep -q 'Pelorin\.lib' "$work/static.txt" || fail "-static -lPelorin took Pelorin.lib"
  cp "$work/prefix/bin/Pelorin.dll" "$work/static/"
  run "$work/static" consumer_make.exe ConsumerStatic
  expect_report "$work/static" ConsumerStatic consumer_make.exe
  ;;

subproject)
  consumer "$work/sub" --toolchain "$src/cmake/mingw-i686.cmake" -DPELORIN_SOURCE_DIR="$src"
  ! grep -q -- "-Werror" "$work/sub/compile_commands.json" || fail "-Werror reaches the consumer's build"
  [ ! -e "$work/sub/bin" ] && [ ! -e "$work/sub/lib" ] || fail "Pelorin moved the consumer's output folders"
  [ -f "$work/sub/consumer_c.exe" ] || fail "the consumer's program is not where its own build puts it"
  (cd "$work/sub" && ctest -N) | grep -q "^Total Tests: 1$" || fail "Pelorin's tests are registered in the consumer"
  run_consumers "$work/sub"
  ;;

lld_link)
  lib=$bin/lib/Pelorin.lib
  # As they stand, or as GNU dlltool mangles them into member names (/ to _).
  ! grep -q -a -F -e "$bin" -e "$src" -e "$(printf %s "$src" | tr / _)" "$lib" || fail "build paths inside Pelorin.lib"
  "$DLLTOOL" -m i386 -k -d "$src/tests/package/msvc/kernel32.def" -l "$work/kernel32.lib"
  "$CLANG" --target=i686-pc-windows-msvc -O1 -c "$src/tests/package/msvc/app.c" \
    -I"$src/include" -I"$bin/include" -o "$work/msvc_app.obj"
  # /safeseh as MSVC's linker uses it for x86 by default: every input must be
  # compatible with safe exception handlers, import members included.
  "$LLD_LINK" /nologo /safeseh /subsystem:console /entry:Start /nodefaultlib \
    "$work/msvc_app.obj" "$lib" "$work/kernel32.lib" /out:"$work/msvc_app.exe"
  cp "$bin/bin/Pelorin.dll" "$work/"
  run "$work" msvc_app.exe
  grep -q "^installed" "$work/out.txt" || fail "the MSVC-style program did not start"
  expect_report "$work" MsvcConsumer msvc_app.exe

  # The same program as a CMake project built with clang-cl, Pelorin from
  # its installed package: the package must choose Pelorin.lib here.
  cmake --install "$bin" --prefix "$work/prefix" >/dev/null
  cat >"$work/clang-cl.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER "$CLANG_CL")
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER "$LLD_LINK")
set(CMAKE_MT "$LLVM_MT")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
# No Windows SDK or C runtime: the compiler checks must not link.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
EOF
  cmake -S "$src/tests/package/msvc" -B "$work/cmake" -G Ninja --toolchain "$work/clang-cl.cmake" \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DKERNEL32_LIB="$work/kernel32.lib" >"$work/configure.txt" 2>&1 ||
    { cat "$work/configure.txt"; fail "the clang-cl consumer does not configure"; }
  cmake --build "$work/cmake" >"$work/build.txt" 2>&1 || { cat "$work/build.txt"; fail "the clang-cl consumer does not build"; }
  grep -q "lib/Pelorin\\.lib" "$work/cmake/build.ninja" || fail "the clang-cl consumer did not link Pelorin.lib"
  run "$work/cmake" msvc_app.exe
  expect_report "$work/cmake" MsvcConsumer msvc_app.exe
  ;;

release)
  # The host archive from the host build beside this one, when it has the symbolizer.
  hostargs=--no-host
  [ ! -x "$src/build/host/bin/pelorin-symbolize" ] || hostargs="--host-from $src/build/host"
  # shellcheck disable=SC2086 # one or two words
  sh "$src/scripts/release.sh" --from "$bin" $hostargs --out "$work" >"$work/archives.txt"
  zip=$(sed -n 1p "$work/archives.txt")
  [ "$(basename "$zip")" = "Pelorin-$version-win32.zip" ] || fail "archive is named $(basename "$zip")"
  un="$work/unpacked archive"
  mkdir "$un"
  unzip -q "$zip" -d "$un"
  { installed_files; echo bin/Pelorin.dll.debug; echo README.md; echo cmake/mingw-i686.cmake
    (cd "$src" && ls docs/*.md); } | expect_files "$un"
  cmp -s "$un/lib/libPelorin.a" "$un/lib/libPelorin.dll.a" || fail "libPelorin.a is not the MinGW import library"
  # The archive's README and the main one give the same advice on C++ runtimes.
  for readme in "$un/README.md" "$src/README.md"; do
    tr '\n' ' ' <"$readme" | grep -q 'add `-static`' || fail "$readme does not advise -static"
    tr '\n' ' ' <"$readme" | grep -q 'libwinpthread-1.dll' || fail "$readme does not name libwinpthread-1.dll"
  done

  # Stripped, with a debug link that a symbolizer follows to file and line.
  ! "$OBJDUMP" -h "$un/bin/Pelorin.dll" | grep -q ' \.debug_' || fail "Pelorin.dll is not stripped"
  "$OBJDUMP" -h "$un/bin/Pelorin.dll" | grep -q ' \.gnu_debuglink ' || fail "Pelorin.dll has no debug link"
  address=$("$NM" "$un/bin/Pelorin.dll.debug" | sed -n 's/^\([0-9a-f]*\) T _NewExceptionHandler$/\1/p')
  [ -n "$address" ] || fail "no NewExceptionHandler in Pelorin.dll.debug"
  "$SYMBOLIZER" --obj="$un/bin/Pelorin.dll" "0x$address" | sed -n 2p | grep -q '\.cpp:[1-9]' ||
    fail "the symbolizer does not reach the debug information from Pelorin.dll"

  # The consumer sees nothing but the unpacked archive, found through
  # Pelorin_ROOT with the archive's own toolchain, which (as cross builds
  # usually do) looks for packages only under its find roots.
  consumer "$work/consumer" --toolchain "$un/cmake/mingw-i686.cmake" -DPelorin_ROOT="$un"
  grep -q "Pelorin package $version" "$work/configure.txt" || fail "find_package did not report version $version"
  grep -q "^Pelorin_DIR:PATH=$un/lib/cmake/Pelorin$" "$work/consumer/CMakeCache.txt" || fail "package not found in the archive"
  run_consumers "$work/consumer"

  # Unpacked under a find root, named as the root sees it.
  root="$work/root"
  mkdir -p "$root/opt"
  cp -r "$un" "$root/opt/Pelorin-$version"
  cat >"$work/only.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER "$CC")
set(CMAKE_CXX_COMPILER "$CXX")
set(CMAKE_FIND_ROOT_PATH "$root")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
EOF
  for named in "-DCMAKE_PREFIX_PATH=/opt/Pelorin-$version" "-DPelorin_ROOT=/opt/Pelorin-$version"; do
    rm -rf "$work/rooted"
    cmake -S "$src/tests/package/consumer" -B "$work/rooted" -G Ninja --toolchain "$work/only.cmake" \
      "$named" >"$work/configure.txt" 2>&1 || { cat "$work/configure.txt"; fail "not found under the find root with $named"; }
    grep -q "^Pelorin_DIR:PATH=$root/opt/Pelorin-$version/lib/cmake/Pelorin$" "$work/rooted/CMakeCache.txt" ||
      fail "$named: package not found under the find root"
  done

  # The host archive: the tools start from where it is unpacked.
  if [ "$hostargs" != --no-host ]; then
    tgz=$(sed -n 2p "$work/archives.txt")
    [ "$(basename "$tgz")" = "Pelorin-$version-linux-$(uname -m).tar.gz" ] || fail "host archive is named $(basename "$tgz")"
    mkdir "$work/host"
    tar -C "$work/host" -xzf "$tgz"
    hb="$work/host/Pelorin-$version-linux-$(uname -m)"
    [ -f "$hb/README.md" ] && [ -f "$hb/docs/symbolize.md" ] || fail "the host archive has no README or docs"
    grep -q '^    apt-get install .*libllvm14' "$hb/README.md" || fail "the host README does not name the packages"
    "$hb/bin/pelorin-symbolize" "$work/consumer/ConsumerC.ZRL" >"$work/symbolized.txt" ||
      fail "the archive's pelorin-symbolize does not run"
    grep -q '^Call stack:' "$work/symbolized.txt" || fail "pelorin-symbolize printed no report"
    if [ -f "$src/tools/server/CMakeLists.txt" ]; then
      "$hb/bin/pelorin-server" token add --data "$work/server-data" --viewer >"$work/token.txt" ||
        fail "the archive's pelorin-server does not run"
      [ "$(wc -l <"$work/token.txt")" -eq 1 ] || fail "pelorin-server token add printed no token"
    fi
  fi
  ;;

*) fail "unknown case $case" ;;
esac
echo "ok: $case"
