#!/usr/bin/env bash
# Cross-builds the macOS module for 64-bit Arm (the bundle plugins/nimbara/NimbaraR2025.xlib)
# into build-macos/ with clang and ld64.lld against a macOS SDK, and checks its tables:
# exactly the three exports, imports only from libSystem and libc++.
#   NIMBARA_MACOS_SDK=/path/to/MacOSX.sdk scripts/cross/macos.sh
# The SDK (the C library's and libc++'s headers, the libSystem and libc++ stubs) comes from
# Xcode or the Command Line Tools on a Mac (xcrun --sdk macosx --show-sdk-path); no Debian
# package provides it. Without one, only the module's link options are checked, on C code
# that needs no C library (scripts/cross/macos-link-check).
#
# Exit status: 0 the module was built and its checks passed;
#              1 a build or a check failed;
#              3 no macOS SDK: the link options passed their check, the module was not built.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=build-macos

scripts/deps.sh cmake make clang lld-14 llvm-14

tool() {
  command -v "$1-14" || command -v "$1" || { echo "macos: $1 not found" >&2; exit 1; }
}
objdump=$(tool llvm-objdump)
toolchain=$root/cmake/toolchains/arm64-apple-macos.cmake
failed=0
fail() {
  echo "macos: $*" >&2
  failed=1
}

# check_bundle FILE DYLIB...: an arm64 bundle exporting exactly the module's three names,
# loading no library but the ones given and binding every import to one of them.
check_bundle() {
  local file=$1
  shift
  local header exports dylibs binds
  header=$("$objdump" --macho --private-header "$file")
  grep -Eq 'ARM64 +ALL +[0-9a-fx]+ +BUNDLE' <<<"$header" || fail "$file: not an arm64 bundle"
  grep -q TWOLEVEL <<<"$header" || fail "$file: imports are not bound to their libraries"
  exports=$("$objdump" --macho --exports-trie "$file" | awk '/^0x/ {print $2}' | sort)
  if [ "$exports" != "$(sort "$root/sdk/exports.txt")" ]; then
    fail "$file: exports are [$(echo $exports)], expected [$(echo $(sort "$root/sdk/exports.txt"))]"
  fi
  dylibs=$("$objdump" --macho --dylibs-used "$file" | awk 'NR > 1 {print $1}')
  for d in $dylibs; do
    local ok=0
    for allowed in "$@"; do [ "$d" = "$allowed" ] && ok=1; done
    [ $ok -eq 1 ] || fail "$file: loads $d"
  done
  # The dylib column of the bind tables names the library each import is taken from.
  binds=$("$objdump" --macho --bind --lazy-bind "$file" |
    awk '$1 == "__DATA" || $1 == "__DATA_CONST" || $1 == "__AUTH_CONST" {print $(NF-1)}' | sort -u)
  for b in $binds; do
    case $b in
      libSystem | libc++ | libc++abi) ;;
      *) fail "$file: imports a symbol from $b" ;;
    esac
  done
  echo "macos: $file: exports $(echo $exports); loads $(echo ${dylibs:-nothing})"
}

sdk=${NIMBARA_MACOS_SDK:-}
if [ -n "$sdk" ] && [ -f "$sdk/usr/include/stdlib.h" ] && [ -f "$sdk/usr/lib/libSystem.tbd" ]; then
  for dir in "$build" "$build/again"; do
    cmake -S . -B "$dir" -DNIMBARA_HOST=OFF -DNIMBARA_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DNIMBARA_MACOS_SDK="$sdk"
    cmake --build "$dir" -j "$(nproc)"
  done
  module=$build/plugins/nimbara/NimbaraR2025.xlib
  [ -f "$build/plugins/nimbara/res/c4d_symbols.h" ] || fail "$build/plugins/nimbara/res is missing"
  check_bundle "$module" /usr/lib/libSystem.B.dylib /usr/lib/libc++.1.dylib /usr/lib/libc++abi.dylib
  cmp -s "$module" "$build/again/plugins/nimbara/NimbaraR2025.xlib" ||
    fail "$module: two builds of the same sources differ"
  [ $failed -eq 0 ] || exit 1
  echo "macos: passed"
  exit 0
fi

# No SDK: link C code without a C library with the module's options, in two build folders.
check=$build/link-check
mkdir -p "$check"
for dir in "$check/a" "$check/b"; do
  cmake -S scripts/cross/macos-link-check -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DNIMBARA_MACOS_LINK_CHECK=ON >"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
  cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
done
check_bundle "$check/a/bundle.xlib"
cmp -s "$check/a/bundle.xlib" "$check/b/bundle.xlib" ||
  fail "$check/a/bundle.xlib: two builds in different folders differ"
if cmake --build "$check/a" --target unresolved >"$check/unresolved.log" 2>&1; then
  fail "a bundle with an undefined symbol linked"
elif ! grep -q 'undefined symbol: _nimbara_nowhere' "$check/unresolved.log"; then
  cat "$check/unresolved.log" >&2
  fail "a bundle with an undefined symbol failed to link for another reason"
fi
[ $failed -eq 0 ] || exit 1
if [ -n "$sdk" ]; then
  why="NIMBARA_MACOS_SDK=$sdk is not a macOS SDK (no usr/include/stdlib.h or usr/lib/libSystem.tbd)"
else
  why="no macOS SDK: NIMBARA_MACOS_SDK is not set"
fi
echo "macos: link options passed; module not built: $why; set it to a MacOSX.sdk folder" \
  "(from Xcode or the Command Line Tools on a Mac: xcrun --sdk macosx --show-sdk-path)" >&2
exit 3
