#!/usr/bin/env bash
# The README's table of benchmark ratios, from repeated runs of nimbara_bench in one build
# (Release by default): each run interleaves its benchmarks in 15 repetitions and gives the
# ratios of their medians; the table shows the median of the runs' ratios and their range,
# with the machine and the build type. Optionally the instruction ratios of callgrind too.
#   scripts/bench-table.sh [-b BUILD_DIR] [-r RUNS] [-c] [-w]
# -r runs (default 5), -c adds instructions (scripts/bench-callgrind.sh, needs valgrind), -w
# writes the table into README.md between its bench-table markers instead of printing it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-rel
runs=5
callgrind=0
write=0
while getopts "b:r:cw" opt; do
  case $opt in
    b) build=$OPTARG ;;
    r) runs=$OPTARG ;;
    c) callgrind=1 ;;
    w) write=1 ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-r RUNS] [-c] [-w]" >&2; exit 2 ;;
  esac
done
bench=$build/bench/nimbara_bench
[ -x "$bench" ] || { echo "$0: $bench not built" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$0: -r needs a positive count" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The load average before the runs: ratios from a busy machine scatter more.
load=$(uptime | sed -n 's/.*load average: \([^,]*\).*/\1/p')

# The sample, the noise and the peers the rows compare, at one thread and all.
filter='^(SampleDefault|SampleStorms50|Fbm8|Fbm20|Stb8|Stb20|Libnoise8|Libnoise20)/'
for r in $(seq 1 "$runs"); do
  echo "run $r of $runs" >&2
  "$bench" --benchmark_filter="$filter" --benchmark_repetitions=15 >"$tmp/run$r" 2>/dev/null
done
type=$(sed -n 's/^nimbara_bench: \(.*\) build$/\1/p' "$tmp/run1")

# Rows of every run's ratio section as "name<TAB>value<TAB>unit<TAB>target".
for r in $(seq 1 "$runs"); do
  awk '/^Ratios of median/ { on = 1; next }
       on && /^  / && NR > 0 {
         name = substr($0, 3, 72); sub(/ +$/, "", name)
         if (name == "") next
         rest = substr($0, 75)
         if (match(rest, /-?[0-9.]+ ?(x|%)/)) {
           v = substr(rest, RSTART, RLENGTH); target = substr(rest, RSTART + RLENGTH)
           unit = (v ~ /%$/) ? "%" : "x"; sub(/ ?(x|%)$/, "", v); sub(/^ +/, "", target)
           printf "%s\t%s\t%s\t%s\n", name, v, unit, target
         }
       }' "$tmp/run$r" >"$tmp/rows$r"
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
[ -n "$cpu" ] || cpu=$(uname -m)
machine="$cpu, $(nproc) hardware threads, $(uname -s)"

{
  printf '%s build, %s; %d runs of 15 interleaved repetitions each (%s, load average %s).\n\n' \
    "$type" "$machine" "$runs" "$(date -u +%Y-%m-%d)" "$load"
  printf '| | median of the runs | range | target |\n|---|---|---|---|\n'
  cat "$tmp"/rows* | awk -F '\t' '{ print $1 }' | awk '!seen[$0]++' >"$tmp/names"
  while IFS= read -r name; do
    cat "$tmp"/rows* | awk -F '\t' -v n="$name" '$1 == n { print $2 "\t" $3 "\t" $4 }' |
      sort -g | awk -F '\t' -v n="$name" '
        { v[NR] = $1; unit = $2; target = $3 }
        END {
          m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          f = unit == "%" ? "%.1f %%" : "%.2f×"
          t = target; gsub(/<=/, "≤", t)
          printf "| %s | " f " | " f " – " f " | %s |\n", n, m, v[1], v[NR], t
        }'
  done <"$tmp/names"
  if [ "$callgrind" = 1 ]; then
    printf '\nInstructions per call (callgrind, %s build):\n\n```\n' "$type"
    scripts/bench-callgrind.sh -b "$build"
    printf '```\n'
  fi
} >"$tmp/table"

if [ "$write" = 0 ]; then
  cat "$tmp/table"
  exit 0
fi
grep -q '^<!-- bench-table begin -->$' README.md && grep -q '^<!-- bench-table end -->$' README.md ||
  { echo "$0: README.md has no bench-table markers" >&2; exit 1; }
awk -v table="$tmp/table" '
  /^<!-- bench-table begin -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /^<!-- bench-table end -->$/ { skip = 0 }
  !skip' README.md >"$tmp/readme"
cp "$tmp/readme" README.md
echo "README.md: table written" >&2
