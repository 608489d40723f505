#!/usr/bin/env bash
# Whole runs of nimbara-render: how the threads scale against what the machine gives as many
# independent one-thread processes, and the peak memory of a big map.
#   scripts/bench-render.sh [-b BUILD_DIR] [-t THREADS] [-s WxH] [-m WxH]
# -s is the picture the scaling is measured on (default 4096x2048), -m the one whose peak
# memory is measured (default 16384x8192). Needs GNU time (/usr/bin/time) and bc.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
threads=$(($(nproc) > 1 ? $(nproc) - 1 : 1))
size=4096x2048
big=16384x8192
while getopts "b:t:s:m:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    t) threads=$OPTARG ;;
    s) size=$OPTARG ;;
    m) big=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-t THREADS] [-s WxH] [-m WxH]" >&2; exit 2 ;;
  esac
done
exe=$build/bin/nimbara-render
[ -x "$exe" ] || { echo "$0: $exe not built" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "$0: /usr/bin/time (GNU time) is not installed" >&2; exit 2; }
command -v bc >/dev/null || { echo "$0: bc is not installed" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seconds() {  # seconds COMMAND...: wall time of the command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

printf 'threads %s, picture %s\n\n' "$threads" "$size"
printf '%-6s %10s %14s %12s %9s\n' format "1 thread" "$threads processes" "$threads threads" "of ideal"
for format in png exr; do
  one=$(seconds "$exe" -q --size "$size" --threads 1 -o "$tmp/one.$format")
  start=$(date +%s.%N)
  for i in $(seq 1 "$threads"); do
    "$exe" -q --size "$size" --threads 1 -o "$tmp/p$i.$format" >/dev/null 2>&1 &
  done
  wait
  end=$(date +%s.%N)
  independent=$(echo "$threads * $one / ($end - $start)" | bc -l)
  many=$(seconds "$exe" -q --size "$size" --threads "$threads" -o "$tmp/many.$format")
  speedup=$(echo "$one / $many" | bc -l)
  printf '%-6s %9.2fs %13.2fx %11.2fx %8.0f%%\n' "$format" "$one" "$independent" "$speedup" \
    "$(echo "100 * $speedup / $independent" | bc -l)"
  rm -f "$tmp"/p*."$format"
done
echo "(processes: the throughput of $threads one-thread runs at once against one; threads: one"
echo " run's speed-up on $threads threads; of ideal: the second against the first, target 80 %)"

printf '\npeak memory, %s (target at most 512 MiB):\n' "$big"
for format in png exr; do
  kib=$(/usr/bin/time -f %M "$exe" -q --size "$big" -o "$tmp/big.$format" 2>&1 >/dev/null | tail -n 1)
  printf '  %s: %d MiB\n' "$format" "$((kib / 1024))"
  rm -f "$tmp/big.$format"
done
