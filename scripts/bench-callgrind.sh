#!/usr/bin/env bash
# Instructions per call of benchmarks, counted by callgrind over exactly N iterations of each
# benchmark's measured loop, less the loop's own cost (the Empty benchmark).
#   scripts/bench-callgrind.sh [-b BUILD_DIR] [-n ITERATIONS] [NAME...]
# NAME is a benchmark of build/bench/nimbara_bench (see --benchmark_list_tests); by default
# the default sample, the host's Fbm and the peers at 8 octaves. Needs valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
iterations=20000
while getopts "b:n:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) iterations=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-n ITERATIONS] [NAME...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(SampleDefault Fbm8 Stb8 Libnoise8)
bench=$build/bench/nimbara_bench
[ -x "$bench" ] || { echo "$0: $bench not built" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Instructions collected inside MeasuredLoop for one benchmark.
count() {
  valgrind --tool=callgrind --toggle-collect='*MeasuredLoop*' \
    --callgrind-out-file="$tmp/out" "$bench" --benchmark_filter="^$1/" \
    --callgrind-iterations="$iterations" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; exit 1; }
  local total
  total=$(sed -n 's/^totals: *//p' "$tmp/out")
  grep -q "^$1/" "$tmp/log" || { echo "$0: no benchmark named $1" >&2; exit 2; }
  echo "$total"
}

empty=$(count Empty)
declare -A per
printf '%-20s %14s\n' benchmark "instr./call"
for n in "${names[@]}"; do
  total=$(count "$n")
  per[$n]=$(awk -v t="$total" -v e="$empty" -v n="$iterations" 'BEGIN { printf "%.1f", (t - e) / n }')
  printf '%-20s %14s\n' "$n" "${per[$n]}"
done
printf '(%s iterations each, less the empty loop: %s per call)\n' "$iterations" \
  "$(awk -v e="$empty" -v n="$iterations" 'BEGIN { printf "%.1f", e / n }')"

if [ -n "${per[SampleDefault]:-}" ] && [ -n "${per[Stb8]:-}" ] && [ -n "${per[Fbm8]:-}" ]; then
  awk -v s="${per[SampleDefault]}" -v f="${per[Fbm8]}" -v b="${per[Stb8]}" 'BEGIN {
    printf "\n%-70s %8s  %s\n", "", "now", "target"
    printf "%-70s %7.2fx  %s\n", "default sample / stb_perlin_fbm_noise3, 8 octaves", s / b, "<= 1.00"
    printf "%-70s %8.0f  %s\n", "default sample, instructions", s, "<= 1500"
    printf "%-70s %6.1f %%  %s\n", "share of a default sample outside the noise, (sample - Fbm8) / sample", 100 * (s - f) / s, "<= 25 %"
  }'
fi
