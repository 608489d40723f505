#!/usr/bin/env bash
# Whole runs of nimbara-render: how one run on N threads compares with what the machine gives
# as N independent one-thread processes at once, and the peak memory of a big map.
#   scripts/bench-render.sh [-b BUILD_DIR] [-t "N..."] [-f "FORMAT..."] [-r ROUNDS] [-s WxH]
#                           [-S WxH] [-m WxH] [-1 WxH] [-w]
# For the texture view (-s, default 4096x2048) and the sphere view (-S, default 3072x3072), in
# the formats of -f (default png and exr), and N of -t (default 2, 4, 8 and all hardware threads), each figure is
# "of ideal": N pictures by N one-thread processes at once take T_p, one picture on N threads
# takes T_t, and the figure is T_p / (N T_t), the threaded run's throughput against the
# processes' (target at least 0.9 for PNG, 0.85 for EXR). Every figure is measured in each of
# -r rounds (default 3); each round takes the measurements in another order (rotated by one),
# so that drift of a shared machine does not always hit the same one, and the table gives the
# median of the rounds and their range. Then: the whole 1-thread run of a -1 map (default
# 2048x1024, the default look) against the time its samples take in nimbara_bench's Fbm8 of
# stb (when the build has the benchmark), and the peak memory of a -m map (default
# 16384x8192, target at most 512 MiB). -w measures the whole 1-thread run only. The load average
# is printed at the start and the end: the scaling figures mean little on a busy machine.
# Needs GNU time (/usr/bin/time) and bc.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
counts="2 4 8 $(nproc)"
formats="png exr"
rounds=3
texture=4096x2048
sphere=3072x3072
big=16384x8192
whole=2048x1024
wholeOnly=0
while getopts "b:t:f:r:s:S:m:1:w" opt; do
  case $opt in
    b) build=$OPTARG ;;
    t) counts=$OPTARG ;;
    f) formats=$OPTARG ;;
    r) rounds=$OPTARG ;;
    s) texture=$OPTARG ;;
    S) sphere=$OPTARG ;;
    m) big=$OPTARG ;;
    1) whole=$OPTARG ;;
    w) wholeOnly=1 ;;
    *)
      echo "usage: $0 [-b BUILD_DIR] [-t \"N...\"] [-f \"FORMAT...\"] [-r ROUNDS] [-s WxH] [-S WxH] [-m WxH] [-1 WxH] [-w]" >&2
      exit 2
      ;;
  esac
done
exe=$build/bin/nimbara-render
[ -x "$exe" ] || { echo "$0: $exe not built" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "$0: /usr/bin/time (GNU time) is not installed" >&2; exit 2; }
command -v bc >/dev/null || { echo "$0: bc is not installed" >&2; exit 2; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "$0: -r needs a positive count" >&2; exit 2; }
for n in $counts; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "$0: -t needs positive thread counts" >&2; exit 2; }
done
for format in $formats; do
  [[ $format =~ ^(png|exr)$ ]] || { echo "$0: -f takes png and exr" >&2; exit 2; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

now() { date +%s.%N; }

# viewArgs VIEW: the options of a view's picture.
viewArgs() {
  if [ "$1" = texture ]; then echo "--view texture --size $texture"; else echo "--view sphere --size $sphere"; fi
}

# ofIdeal VIEW FORMAT N: one measurement of T_p / (N T_t).
ofIdeal() {
  local view=$1 format=$2 n=$3 args start end processes threaded i
  read -r -a args <<<"$(viewArgs "$view")"
  start=$(now)
  for i in $(seq 1 "$n"); do
    "$exe" -q "${args[@]}" --threads 1 -o "$tmp/p$i.$format" >/dev/null 2>&1 &
  done
  wait
  end=$(now)
  processes=$(echo "$end - $start" | bc -l)
  rm -f "$tmp"/p*."$format"
  start=$(now)
  "$exe" -q "${args[@]}" --threads "$n" -o "$tmp/t.$format" >/dev/null 2>&1
  end=$(now)
  threaded=$(echo "$end - $start" | bc -l)
  rm -f "$tmp/t.$format"
  echo "$processes / ($n * $threaded)" | bc -l
}

# The measurements of a round, in the first round's order.
jobs=()
[ "$wholeOnly" = 1 ] && counts=""
for view in texture sphere; do
  for format in $formats; do
    for n in $counts; do jobs+=("$view $format $n"); done
  done
done

load() { sed -n 's/.*load average: //p' <<<"$(uptime)"; }
printf 'load average at the start: %s\n' "$(load)"
# median FILE / range FILE: of the values in FILE, one a line.
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { sort -g "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }

if [ -n "$counts" ]; then
  printf 'of ideal: N threads against N one-thread processes; %s rounds, rotated order\n' "$rounds"
  printf 'texture %s, sphere %s, build %s\n\n' "$texture" "$sphere" "$build"
  for r in $(seq 0 $((rounds - 1))); do
    echo "round $((r + 1)) of $rounds" >&2
    for k in $(seq 0 $((${#jobs[@]} - 1))); do
      job=${jobs[$(((k + r) % ${#jobs[@]}))]}
      read -r view format n <<<"$job"
      echo "$(ofIdeal "$view" "$format" "$n")" >>"$tmp/$view.$format.$n"
    done
  done

  printf '%-8s %-6s' view format
  for n in $counts; do printf ' %16s' "$n threads"; done
  printf '\n'
  for view in texture sphere; do
    for format in $formats; do
      printf '%-8s %-6s' "$view" "$format"
      for n in $counts; do
        printf ' %5.2f (%9s)' "$(median "$tmp/$view.$format.$n")" "$(range "$tmp/$view.$format.$n")"
      done
      printf '\n'
    done
  done
  echo "(median of the rounds, their range in brackets; target at least 0.90 PNG, 0.85 EXR)"
fi

# The whole 1-thread run against the noise of its samples in stb, round by round: each round
# times the run and then stb's fBm8 in nimbara_bench, so that both see the same load. Both in
# elapsed time and in CPU time (user and system), which a busy machine disturbs less.
bench=$build/bench/nimbara_bench
if [ -x "$bench" ]; then
  pixels=$(echo "${whole%x*} * ${whole#*x}" | bc)
  for r in $(seq 1 "$rounds"); do
    read -r run cpu < <(/usr/bin/time -f '%e %U %S' "$exe" -q --size "$whole" --threads 1 \
      -o "$tmp/whole.png" 2>&1 >/dev/null | tail -n 1 | awk '{ print $1, $2 + $3 }')
    rm -f "$tmp/whole.png"
    # Real and CPU time of the median repetition, in seconds per call.
    read -r stb stbCpu < <("$bench" --benchmark_filter='^Stb8/' --benchmark_repetitions=5 2>/dev/null |
      awk 'function s(v, u) { return v * (u == "ns" ? 1e-9 : u == "us" ? 1e-6 : u == "ms" ? 1e-3 : 1) }
        $1 ~ /^Stb8.*_median$/ { r = s($2, $3); c = s($4, $5) } END { printf "%.15f %.15f\n", r, c }')
    echo "$run" >>"$tmp/whole"
    echo "$stb * $pixels" | bc -l >>"$tmp/whole.stb"
    echo "$run / ($stb * $pixels)" | bc -l >>"$tmp/whole.ratio"
    echo "$cpu / ($stbCpu * $pixels)" | bc -l >>"$tmp/whole.cpu"
  done
  printf '\nwhole 1-thread %s default map, PNG: %.2fs, stb fBm8 over the same points %.2fs: %.2fx (%s; median of %s rounds; target at most 1.2x)\n' \
    "$whole" "$(median "$tmp/whole")" "$(median "$tmp/whole.stb")" "$(median "$tmp/whole.ratio")" \
    "$(range "$tmp/whole.ratio")" "$rounds"
  printf '  the same in CPU time: %.2fx (%s)\n' "$(median "$tmp/whole.cpu")" "$(range "$tmp/whole.cpu")"
fi

if [ "$wholeOnly" = 0 ]; then
  printf '\npeak memory, %s (target at most 512 MiB):\n' "$big"
  for format in $formats; do
    kib=$(/usr/bin/time -f %M "$exe" -q --size "$big" -o "$tmp/big.$format" 2>&1 >/dev/null | tail -n 1)
    printf '  %s: %d MiB\n' "$format" "$((kib / 1024))"
    rm -f "$tmp/big.$format"
  done
fi
printf '\nload average at the end: %s\n' "$(load)"
