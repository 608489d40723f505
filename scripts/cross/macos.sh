#!/usr/bin/env bash
# Cross-builds the macOS module, the bundle plugins/nimbara/NimbaraR2025.xlib for 64-bit Arm,
# into build-macos/ beside a copy of res/, and checks it on this Linux machine:
#   scripts/cross/macos.sh [NATIVE_BUILD_DIR]
#
# Without a macOS SDK (none is packaged for Debian), with Zig 0.11.0 (scripts/cross/
# zig-toolchain.sh, cached outside the repository): Zig's compiler with its Darwin headers,
# ld64.lld against Zig's libSystem stubs, Zig's libc++ and libc++abi linked in
# (cmake/toolchains/zig.cmake). Also an x86-64 bundle (build-macos/x86_64/) and one universal
# bundle of both (build-macos/universal/plugins/nimbara/). Checked: each is a bundle of its
# architecture exporting exactly the module's three names and loading only libSystem, for
# macOS 11.0 or later, the Arm one code-signed (Apple silicon loads nothing unsigned); no
# fused multiply-add in the code; a second build of the Arm bundle, on one processor,
# byte-identical; a bundle with an undefined symbol fails to link. The same sources built by
# the same compiler with the same flags for arm64 Linux (build-macos/linux-arm64/) are loaded
# by the arm64 nimbara-render (build-arm64/, configured as scripts/cross/arm64.sh does if
# missing) under qemu, whose looks must equal the native program's bit for bit. Loading the
# bundle in the host on a Mac is the one thing not checked here.
#
# With NIMBARA_MACOS_SDK=/path/to/MacOSX.sdk (from Xcode or the Command Line Tools:
# xcrun --sdk macosx --show-sdk-path): clang and ld64.lld against that SDK
# (cmake/toolchains/arm64-apple-macos.cmake), libc++ taken from the system; the bundle
# checks and a second, byte-identical build.
#
# NATIVE_BUILD_DIR (default build/) holds the native nimbara-render; it is configured there
# if missing and brought up to date. NIMBARA_ARM64_SYSROOT sets the arm64 sysroot's folder
# (default /opt/sysroot-arm64), NIMBARA_JOBS the build parallelism (default: the number of
# processors). Exits 0 only when every step passed.
set -euo pipefail
sysroot=$(realpath -m "${NIMBARA_ARM64_SYSROOT:-/opt/sysroot-arm64}")
export NIMBARA_ARM64_SYSROOT=$sysroot
native=${1:+$(realpath -m "$1")}
cd "$(dirname "$0")/../.."
root=$PWD
native=${native:-$root/build}
jobs=${NIMBARA_JOBS:-$(nproc)}
build="build-macos"
bundle=plugins/nimbara/NimbaraR2025.xlib
# Optimised as the other cross builds, without debug information.
flags=(-DNIMBARA_HOST=OFF -DNIMBARA_WERROR=ON -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")

source scripts/cross/steps.sh

scripts/deps.sh cmake make clang lld-14 llvm-14 python3
tool() {
  command -v "$1-14" || command -v "$1" || {
    echo "macos: $1 not found" >&2
    exit 1
  }
}
objdump=$(tool llvm-objdump)
lipo=$(tool llvm-lipo)

# configure DIR TOOLCHAIN CMAKE_ARG...: a folder configured with another toolchain or
# toolchain folder is made anew.
configure() {
  local dir=$1 toolchain=$2 cache=$1/CMakeCache.txt
  shift 2
  if [ -f "$cache" ] && { ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain" "$cache" || {
    [ -n "${zigdir:-}" ] && ! grep -qxF "NIMBARA_ZIG_TOOLCHAIN:PATH=$zigdir" "$cache"; }; }; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${flags[@]}" "$@" >/dev/null
}

# checkBundle FILE ARCH DYLIB...: a Mach-O bundle for ARCH (arm64 or x86_64) exporting
# exactly the module's three names, loading no library but the ones given and binding every
# import to one of them, for macOS 11.0 or later, signed if for arm64, and free of fused
# multiply-adds (contraction changes the pixels).
checkBundle() {
  local file=$1 arch=$2
  shift 2
  local ok=0 header commands exports expected dylibs binds fused names=() d
  bad() {
    echo "macos: $file: $*" >&2
    ok=1
  }
  header=$("$objdump" --macho --private-header "$file")
  local cpu=ARM64
  [ "$arch" = x86_64 ] && cpu=X86_64
  grep -Eq "MH_MAGIC_64 +$cpu +ALL +0x[0-9a-f]+ +BUNDLE " <<<"$header" || bad "not an $arch bundle"
  grep -q 'NOUNDEFS' <<<"$header" || bad "has undefined symbols"
  grep -q 'TWOLEVEL' <<<"$header" || bad "imports are not bound to their libraries"
  exports=$("$objdump" --macho --exports-trie "$file" | awk '/^0x/ {print $2}' | LC_ALL=C sort)
  if [ "$exports" != "$(LC_ALL=C sort sdk/exports.txt)" ]; then
    expected=$(LC_ALL=C sort sdk/exports.txt)
    bad "exports [${exports//$'\n'/ }], expected [${expected//$'\n'/ }]"
  fi
  dylibs=$("$objdump" --macho --dylibs-used "$file" | awk 'NR > 1 {print $1}')
  for d in $dylibs; do
    local allowed found=0
    for allowed in "$@"; do [ "$d" = "$allowed" ] && found=1; done
    [ $found -eq 1 ] || bad "loads $d"
  done
  # The dylib column of the bind tables names the library each import is taken from
  # (/usr/lib/libc++.1.dylib as libc++).
  for d in "$@"; do
    d=${d##*/}
    names+=("${d%%.*}")
  done
  binds=$("$objdump" --macho --bind --lazy-bind --weak-bind "$file" |
    awk '$1 == "__DATA" || $1 == "__DATA_CONST" || $1 == "__AUTH_CONST" {print $(NF-1)}' |
    sort -u)
  for d in $binds; do
    [[ " ${names[*]} " == *" $d "* ]] || bad "imports a symbol from $d"
  done
  commands=$("$objdump" --macho --private-headers "$file")
  awk '/cmd LC_BUILD_VERSION/ {on = 1} on && $1 == "platform" {p = $2}
    on && $1 == "minos" {m = $2; on = 0} END {exit !(p == "macos" && m == "11.0")}' \
    <<<"$commands" || bad "is not built for macOS 11.0 (LC_BUILD_VERSION)"
  if [ "$arch" = arm64 ] && ! grep -q 'cmd LC_CODE_SIGNATURE' <<<"$commands"; then
    bad "has no code signature"
  fi
  if [ "$arch" = arm64 ]; then
    fused='[[:space:]](fmla|fmls|fmadd|fmsub|fnmadd|fnmsub)[[:space:]]'
  else
    fused='[[:space:]]vfn?m(add|sub|addsub|subadd)[0-9a-z]*[[:space:]]'
  fi
  fused=$("$objdump" -d "$file" | grep -E "$fused" || true)
  if [ -n "$fused" ]; then
    bad "contains fused multiply-adds:"
    head -5 <<<"$fused" >&2
  fi
  [ $ok -eq 0 ] || return 1
  echo "macos: $file: $arch bundle for macOS 11.0, exports ${exports//$'\n'/ }; loads" \
    "${dylibs//$'\n'/ }"
}

# onOneProcessor COMMAND...: COMMAND in this shell, its processes on one processor only, so
# that a second build shows whether the bundle's bytes depend on how many there are.
onOneProcessor() {
  local mask first status=0
  mask=$(taskset -p $$ | awk '{print $NF}')
  first=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  taskset -pc "$first" $$ >/dev/null
  "$@" || status=$?
  taskset -p "$mask" $$ >/dev/null
  return "$status"
}

# The module beside its resources.
resources() {
  [ -f "$build/plugins/nimbara/res/c4d_symbols.h" ] || {
    echo "macos: $build/plugins/nimbara/res is missing" >&2
    return 1
  }
}

# --- With a macOS SDK ---------------------------------------------------------------------
sdk=${NIMBARA_MACOS_SDK:-}
if [ -n "$sdk" ]; then
  if [ ! -f "$sdk/usr/include/stdlib.h" ] || [ ! -f "$sdk/usr/lib/libSystem.tbd" ]; then
    echo "macos: NIMBARA_MACOS_SDK=$sdk is not a macOS SDK (no usr/include/stdlib.h or" \
      "usr/lib/libSystem.tbd); unset it to build with Zig" >&2
    exit 1
  fi
  toolchain=$root/cmake/toolchains/arm64-apple-macos.cmake
  flags=(-DNIMBARA_HOST=OFF -DNIMBARA_WERROR=ON -DCMAKE_BUILD_TYPE=Release)
  sdkBuild() {
    configure "$1" "$toolchain" -DNIMBARA_MACOS_SDK="$sdk" && cmake --build "$1" -j"$jobs"
  }
  step "macOS build (SDK)" sdkBuild "$build" || exit 1
  step "plug-in folder" resources || true
  step "bundle tables" checkBundle "$build/$bundle" arm64 /usr/lib/libSystem.B.dylib \
    /usr/lib/libc++.1.dylib /usr/lib/libc++abi.dylib || true
  reproducible() {
    onOneProcessor sdkBuild "$build/again" >/dev/null &&
      cmp "$build/$bundle" "$build/again/$bundle" &&
      echo "macos: a second build, on one processor, is byte-identical" >&2
  }
  step "reproducible bundle" reproducible || true
  finish macos
  exit 0
fi

# --- With Zig -----------------------------------------------------------------------------
toolchain=$root/cmake/toolchains/zig.cmake
zigdir=""
zigToolchain() {
  local out
  out=$(scripts/cross/zig-toolchain.sh aarch64-macos.11.0 x86_64-macos.11.0 aarch64-linux-gnu) ||
    return 1
  zigdir=$(tail -1 <<<"$out")
}
# zigBuild DIR TARGET
zigBuild() {
  configure "$1" "$toolchain" -DNIMBARA_ZIG_TOOLCHAIN="$zigdir" -DNIMBARA_ZIG_TARGET="$2" &&
    cmake --build "$1" -j"$jobs"
}

reproducible() {
  onOneProcessor zigBuild "$build/again" aarch64-macos.11.0 >/dev/null &&
    cmp "$build/$bundle" "$build/again/$bundle" &&
    echo "macos: a second build of $build/$bundle, on one processor, is byte-identical" >&2
}

# One bundle of both architectures, each slice the one checked.
universal() {
  local out=$build/universal/plugins/nimbara arch
  rm -rf "$out"
  mkdir -p "$out"
  "$lipo" -create "$build/$bundle" "$build/x86_64/$bundle" -output "$out/NimbaraR2025.xlib" &&
    cp -R "$build/plugins/nimbara/res" "$out/res" || return 1
  [ "$("$lipo" -archs "$out/NimbaraR2025.xlib" | tr ' ' '\n' | sort | xargs)" = "arm64 x86_64" ] || {
    echo "macos: $out/NimbaraR2025.xlib holds $("$lipo" -archs "$out/NimbaraR2025.xlib")" >&2
    return 1
  }
  for arch in arm64 x86_64; do
    "$lipo" -thin "$arch" "$out/NimbaraR2025.xlib" -output "$build/universal/$arch.xlib" || return 1
  done
  cmp "$build/universal/arm64.xlib" "$build/$bundle" &&
    cmp "$build/universal/x86_64.xlib" "$build/x86_64/$bundle" &&
    rm "$build/universal/arm64.xlib" "$build/universal/x86_64.xlib" &&
    echo "macos: $out/NimbaraR2025.xlib: x86_64 and arm64" >&2
}

# The module's link options refuse a bundle that calls what nothing defines.
unresolved() {
  local dir=$build/link-check log=$build/link-check.log
  cmake -S scripts/cross/macos-link-check -B "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm64-apple-macos.cmake" \
    -DNIMBARA_MACOS_LINK_CHECK=ON >"$log" 2>&1 || {
    cat "$log" >&2
    return 1
  }
  if cmake --build "$dir" --target unresolved >>"$log" 2>&1; then
    echo "macos: a bundle with an undefined symbol linked" >&2
    return 1
  elif ! grep -q 'undefined symbol: _nimbara_nowhere' "$log"; then
    cat "$log" >&2
    echo "macos: a bundle with an undefined symbol failed to link for another reason" >&2
    return 1
  fi
  echo "macos: a bundle with an undefined symbol does not link" >&2
}

linuxModule=$build/linux-arm64/plugins/nimbara/nimbara.xso64
linuxTables() {
  local fused
  scripts/cross/check-module.sh elf "$linuxModule" libc.so.6 libm.so.6 libpthread.so.0 \
    libdl.so.2 || return 1
  fused=$("$objdump" -d "$linuxModule" |
    grep -E '[[:space:]](fmla|fmls|fmadd|fmsub|fnmadd|fnmsub)[[:space:]]' || true)
  if [ -n "$fused" ]; then
    echo "macos: $linuxModule contains fused multiply-adds:" >&2
    head -5 <<<"$fused" >&2
    return 1
  fi
}

# The arm64 program of scripts/cross/arm64.sh, built there if that has not run.
arm64Program() {
  if [ ! -f build-arm64/CMakeCache.txt ]; then
    configureArm64 build-arm64 || return 1
  fi
  cmake --build build-arm64 -j"$jobs" --target nimbara-render
}

step "Zig toolchain" zigToolchain || exit 1
step "macOS arm64 build" zigBuild "$build" aarch64-macos.11.0 || exit 1
step "plug-in folder" resources || true
step "arm64 bundle tables" checkBundle "$build/$bundle" arm64 /usr/lib/libSystem.B.dylib || true
step "reproducible bundle" reproducible || true
if step "macOS x86_64 build" zigBuild "$build/x86_64" x86_64-macos.11.0; then
  step "x86_64 bundle tables" checkBundle "$build/x86_64/$bundle" x86_64 \
    /usr/lib/libSystem.B.dylib || true
  step "universal bundle" universal || true
fi
step "undefined symbols refused" unresolved || true
if step "arm64 Linux module (Zig)" zigBuild "$build/linux-arm64" aarch64-linux-gnu; then
  step "arm64 Linux module tables" linuxTables || true
  if step "arm64 sysroot" scripts/arm64-sysroot.sh "$sysroot" &&
    step "arm64 nimbara-render" arm64Program &&
    step "native nimbara-render" buildNative; then
    step "looks of the Zig-built module against native" looks "$build/looks" zig-arm64 \
      qemu-aarch64-static -L "$sysroot" "$root/build-arm64/bin/nimbara-render" \
      --plugins "$root/$build/linux-arm64/plugins/nimbara" || true
  fi
fi

finish macos
