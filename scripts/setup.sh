#!/bin/sh
# Installs what the builds and tests need on a Debian 12 machine, when missing:
# the i386 architecture, mingw-w64 (posix threads), 32-bit Wine, CMake, Ninja,
# GoogleTest's sources, clang with its sanitizer and libFuzzer runtimes, Google
# Benchmark, the reference decoders Zydis and Capstone, LLVM 14 with its
# linker (the symbolizer, the PDB-built crash program, the MSVC import library
# and its test, the release archive's debug link), clang-format 14 (the format
# check), zip, pkg-config and make
# (package tests), and a Japanese locale (a double-byte ANSI code page for Wine).
# The server: cpp-httplib, SQLite, libpqxx, nlohmann-json, OpenSSL's libcrypto,
# PostgreSQL 15 (its tests start a cluster of their own), and Chromium with its
# WebDriver and Selenium (the page tests).
set -e
packages="g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 cmake ninja-build
  googletest libgtest-dev clang libclang-rt-14-dev libbenchmark-dev libzydis-dev libcapstone-dev locales
  llvm-14 llvm-14-dev lld-14 clang-14 clang-format-14 zip unzip pkg-config make binutils
  libcpp-httplib-dev libsqlite3-dev libpqxx-dev nlohmann-json3-dev libssl-dev postgresql-15
  chromium chromium-driver python3-selenium"
# The sender's tests: a stand-in HTTP server and the checks, in Python.
packages="$packages python3"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "Installing:$missing"
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
fi
if ! locale -a 2>/dev/null | grep -qi '^ja_JP.utf8$'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO sh -c "grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'ja_JP.UTF-8 UTF-8' >> /etc/locale.gen; locale-gen >/dev/null"
fi
