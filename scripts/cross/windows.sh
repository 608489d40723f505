#!/usr/bin/env bash
# Builds everything for Windows x64 into build-windows/ with mingw-w64 and checks it on this
# Linux machine: the Windows libraries (scripts/mingw-deps.sh, cached), the build with
# warnings as errors, the module's export and import tables and a second, byte-identical
# build of it, the whole suite under Wine, and the looks rendered under Wine against the
# native program's, bit for bit.
#   scripts/cross/windows.sh [NATIVE_BUILD_DIR]
# NATIVE_BUILD_DIR (default build/) holds the native nimbara-render; it is configured there
# if missing and brought up to date. NIMBARA_JOBS sets the build and test parallelism
# (default: the number of processors); WINEPREFIX the Wine folder (default: one in the
# cache). Exits 0 only when every step passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

native=${1:-build}
jobs=${NIMBARA_JOBS:-$(nproc)}
build=build-windows
module=$build/plugins/nimbara/nimbara.xdl64
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/nimbara/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here needs them, and installing them would download.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Optimised as the native build, without debug information, which only slows the build.
flags=(-DNIMBARA_WERROR=ON -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")

source scripts/cross/steps.sh

prefix=""
libraries() {
  local out
  out=$(scripts/mingw-deps.sh -j "$jobs") || return 1
  prefix=$(tail -1 <<<"$out")
}

configureAndBuild() {
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DNIMBARA_MINGW_PREFIX="$prefix" \
    "${flags[@]}" -DNIMBARA_BENCH=OFF >/dev/null &&
    cmake --build "$build" -j"$jobs"
}

# The same sources, built again in another folder, give the same bytes.
reproducible() {
  local again=$build/module-again
  cmake -S . -B "$again" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DNIMBARA_HOST=OFF \
    "${flags[@]}" >/dev/null &&
    cmake --build "$again" -j"$jobs" >/dev/null &&
    cmp "$module" "$again/plugins/nimbara/nimbara.xdl64" &&
    echo "$module: a second build is byte-identical" >&2
}

startWine() {
  mkdir -p "$WINEPREFIX"
  # One server for the whole suite, so that each short test process starts quickly; it may
  # already be running.
  wineserver -p 2>/dev/null || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 </dev/null || return 1
  fi
  # The first program of a server starts the prefix's services, which would inherit and hold
  # open the output pipe of whatever ran it (ctest's listing of the tests, for one).
  wine cmd /c exit >/dev/null 2>&1 </dev/null
}

# A test that fails is run once more, and ctest's output names it: under a heavily loaded
# Wine, rarely, one command-line test has failed once and passed on every later run.
suite() {
  ctest --test-dir "$build" -j"$jobs" --output-on-failure --repeat until-pass:2
}

step "Windows libraries" libraries || exit 1
step "Windows build" configureAndBuild || exit 1
step "module tables" scripts/cross/check-module.sh pe "$module" KERNEL32.dll msvcrt.dll || true
step "reproducible module" reproducible || true
step "Wine" startWine || exit 1
step "suite under Wine" suite || true
if step "native nimbara-render" buildNative; then
  step "looks against native" looks "$build/looks" windows \
    wine "$build/bin/nimbara-render.exe" || true
fi
wineserver -k >/dev/null 2>&1 || true

finish windows
