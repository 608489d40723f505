#!/usr/bin/env bash
# Cross-builds the noise for arm64 and checks its NEON path under qemu on an x86-64 machine:
# the vector-path test (NEON against scalar), no fused multiply-add in the object, and the
# values of the scalar and NEON paths on arm64 against the x86-64 scalar ones, bit for bit.
#   scripts/check-neon.sh [--time] [WORK_DIR]
# --time also prints the vector/scalar time ratio under qemu, a rough figure only: qemu
# emulates each vector lane in software, so its timings say little about arm64 processors.
# WORK_DIR keeps the build (GoogleTest is then built once); by default a temporary folder is
# used and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

time=0
if [ "${1:-}" = "--time" ]; then
  time=1
  shift
fi
if [ "$(uname -m)" != "x86_64" ]; then
  echo "check-neon.sh: expects an x86-64 machine (on arm64, build and run the tests natively)" >&2
  exit 2
fi

scripts/deps.sh g++ libgtest-dev g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static

work=${1:-}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

cross=aarch64-linux-gnu-g++
flags=(-std=c++20 -O2 -ffp-contract=off -fno-fast-math -Wall -Wextra -Wpedantic -Wshadow
  -Wconversion -Wno-sign-conversion -Werror)
includes=(-I"$root/host/include" -I"$root/sdk/abi" -I"$root/sdk/math" -I"$root/tests")
# The scalar path with the dispatch, and the vector paths.
noise=(host/src/noise*.cpp)
gtest=/usr/src/googletest/googletest

# GoogleTest from Debian's sources.
if [ ! -f "$work/gtest.a" ]; then
  echo "Building GoogleTest for arm64" >&2
  gtestFlags=(-std=c++20 -O2 -isystem "$gtest/include" -I"$gtest")
  $cross "${gtestFlags[@]}" -c "$gtest/src/gtest-all.cc" -o "$work/gtest-all.o" &
  $cross "${gtestFlags[@]}" -c "$gtest/src/gtest_main.cc" -o "$work/gtest_main.o" &
  wait %1 && wait %2
  aarch64-linux-gnu-ar rcs "$work/gtest.a" "$work/gtest-all.o" "$work/gtest_main.o"
fi

echo "Building the noise and its test for arm64" >&2
objects=()
for source in "${noise[@]}"; do
  object=$work/$(basename "${source%.cpp}").o
  $cross "${flags[@]}" "${includes[@]}" -c "$source" -o "$object"
  objects+=("$object")
done
$cross "${flags[@]}" -isystem "$gtest/include" "${includes[@]}" \
  -c tests/noise_simd_test.cpp -o "$work/noise_simd_test.o"
# The linker warns that GoogleTest's result streaming (unused here) resolves names, which a
# static binary cannot do portably: that warning is dropped, any other is shown.
$cross -static -pthread "$work/noise_simd_test.o" "${objects[@]}" "$work/gtest.a" \
  -o "$work/noise_simd_test" 2>"$work/link.log" || {
  cat "$work/link.log" >&2
  exit 1
}
grep -v -e "getaddrinfo" -e "in function .*MakeConnection" "$work/link.log" >&2 || true

# A contracted multiply-add rounds once where the scalar form rounds twice.
if aarch64-linux-gnu-objdump -d "${objects[@]}" |
  grep -E '[[:space:]](fmla|fmls|fmadd|fmsub|fnmadd|fnmsub)[[:space:]]'; then
  echo "check-neon.sh: fused multiply-add in the arm64 noise" >&2
  exit 1
fi

qemu-aarch64-static "$work/noise_simd_test"

echo "Comparing the values of every path with the x86-64 scalar ones" >&2
g++ "${flags[@]}" "${includes[@]}" "${noise[@]}" scripts/noise-values.cpp \
  -o "$work/noise-values-x86-64"
$cross "${flags[@]}" "${includes[@]}" -static "${noise[@]}" scripts/noise-values.cpp \
  -o "$work/noise-values-arm64"
"$work/noise-values-x86-64" values scalar >"$work/x86-64-scalar.txt"
outputs=()
if "$work/noise-values-x86-64" values vector >"$work/x86-64-vector.txt" 2>/dev/null; then
  outputs+=(x86-64-vector)
fi
qemu-aarch64-static "$work/noise-values-arm64" values scalar >"$work/arm64-scalar.txt"
qemu-aarch64-static "$work/noise-values-arm64" values vector >"$work/arm64-neon.txt"
outputs+=(arm64-scalar arm64-neon)
for name in "${outputs[@]}"; do
  if ! diff -q "$work/x86-64-scalar.txt" "$work/$name.txt" >/dev/null; then
    echo "check-neon.sh: $name differs from x86-64 scalar:" >&2
    diff "$work/x86-64-scalar.txt" "$work/$name.txt" | head -20 >&2
    exit 1
  fi
done
echo "$(wc -l <"$work/x86-64-scalar.txt") lines identical: x86-64 scalar, ${outputs[*]}"

if [ "$time" -eq 1 ]; then
  echo "Times under qemu (rough: qemu is no model of an arm64 processor's speed)"
  qemu-aarch64-static "$work/noise-values-arm64" time
fi
