# Sourced by the platform checks: steps that print their time and go on after a failure.
#   step NAME COMMAND...   runs COMMAND, returns its status and records a failure
#   buildNative            brings the native nimbara-render in $native up to date
#   configureArm64 DIR     configures DIR for arm64 as scripts/cross/arm64.sh builds it
#                          (sysroot $sysroot, run from the repository's root)
#   looks DIR NAME RUNNER...  renders the looks natively and with RUNNER into DIR/native and
#                          DIR/NAME and compares them bit for bit
#   finish PLATFORM        prints the total and the failed steps; exits 0 only if none failed
failed=()
total=$SECONDS

step() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name" >&2
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "== $name: passed in $((SECONDS - start)) s" >&2
  else
    echo "== $name: FAILED (status $status) after $((SECONDS - start)) s" >&2
    failed+=("$name")
  fi
  return "$status"
}

finish() {
  echo "$1: $((SECONDS - total)) s in all" >&2
  if [ ${#failed[@]} -gt 0 ]; then
    echo "$1: failed: ${failed[*]}" >&2
    exit 1
  fi
  echo "$1: all passed"
}

buildNative() {
  if [ ! -f "$native/CMakeCache.txt" ]; then
    scripts/deps.sh && cmake -S . -B "$native" -DNIMBARA_WERROR=ON >/dev/null || return 1
  fi
  cmake --build "$native" -j"$jobs" --target nimbara-render
}

configureArm64() {
  cmake -S . -B "$1" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DNIMBARA_ARM64_SYSROOT="$sysroot" -DNIMBARA_WERROR=ON -DNIMBARA_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
}

looks() {
  local dir=$1 name=$2 status=0
  shift 2
  rm -rf "$dir"
  scripts/cross/looks.sh render "$dir/native" "$native/bin/nimbara-render" &
  local nativeJob=$!
  scripts/cross/looks.sh render "$dir/$name" "$@" || status=1
  wait "$nativeJob" || status=1
  [ "$status" -eq 0 ] && scripts/cross/looks.sh compare "$dir/native" "$dir/$name"
}
