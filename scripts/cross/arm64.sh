#!/usr/bin/env bash
# Builds everything for 64-bit Arm Linux into build-arm64/ and checks it on this x86-64
# machine: the arm64 sysroot (scripts/arm64-sysroot.sh), the build with warnings as errors,
# the module's export and import tables, the whole suite under qemu-aarch64-static, and the
# looks rendered under qemu against the native program's, bit for bit.
#   scripts/cross/arm64.sh [NATIVE_BUILD_DIR]
# NATIVE_BUILD_DIR (default build/) holds the native nimbara-render; it is configured there
# if missing and brought up to date. NIMBARA_ARM64_SYSROOT sets the sysroot's folder
# (default /opt/sysroot-arm64), NIMBARA_JOBS the build and test parallelism (default: the
# number of processors).
# Exits 0 only when every step passed.
set -euo pipefail
sysroot=$(realpath -m "${NIMBARA_ARM64_SYSROOT:-/opt/sysroot-arm64}")
export NIMBARA_ARM64_SYSROOT=$sysroot
native=${1:+$(realpath -m "$1")}
cd "$(dirname "$0")/../.."
root=$PWD
native=${native:-$root/build}
jobs=${NIMBARA_JOBS:-$(nproc)}
build=build-arm64
module=$build/plugins/nimbara/nimbara.xso64

source scripts/cross/steps.sh

configureAndBuild() {
  configureArm64 "$build" && cmake --build "$build" -j"$jobs"
}

# Exactly the three entry points exported, only the C and C++ runtimes imported, an arm64
# object, and no fused multiply-add in it or in the program (contraction changes the pixels).
checkModule() {
  local ok=0
  if ! readelf -h "$module" | grep -q "Machine:[[:space:]]*AArch64"; then
    echo "$module is not an AArch64 object" >&2
    ok=1
  fi
  scripts/cross/check-module.sh elf "$module" libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 ||
    ok=1
  local fused file
  for file in "$module" "$build/bin/nimbara-render"; do
    fused=$(aarch64-linux-gnu-objdump -d "$file" |
      grep -E '[[:space:]](fmla|fmls|fmadd|fmsub|fnmadd|fnmsub)[[:space:]]' || true)
    if [ -n "$fused" ]; then
      echo "$file contains fused multiply-adds:" >&2
      head -5 <<<"$fused" >&2
      ok=1
    fi
  done
  return "$ok"
}

step "arm64 sysroot" scripts/arm64-sysroot.sh "$sysroot" || exit 1
step "arm64 build" configureAndBuild || exit 1
step "module tables" checkModule || true
# The accuracy sweep of the maths functions is the same code everywhere and takes half a
# minute under qemu at its native size; the bit-for-bit checks run in full.
step "suite under qemu" env NIMBARA_MATH_SAMPLES=10000 \
  ctest --test-dir "$build" -j"$jobs" --output-on-failure || true
if step "native nimbara-render" buildNative; then
  step "looks against native" looks "$build/looks" arm64 \
    qemu-aarch64-static -L "$sysroot" "$build/bin/nimbara-render" || true
fi

finish arm64
