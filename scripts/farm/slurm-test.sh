#!/usr/bin/env bash
# Runs scripts/farm/slurm.sh on a Slurm cluster of one machine and checks its pictures against
# local renders bit for bit:
#   scripts/farm/slurm-test.sh [BUILD_DIR]      (default: build; built here if needed)
# Installs Debian's slurm-wlm, munge and openimageio-tools if missing. The controller
# (slurmctld), one node (slurmd) and munged run as the current user on 127.0.0.1, with their
# configuration, key, state and logs in a temporary folder; everything started here is
# stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build}

say() { echo "slurm-test: $*" >&2; }
fail() {
  say "FAIL: $*"
  exit 1
}
start_time=$SECONDS

# ---- Packages.
packages=(slurm-wlm munge openimageio-tools)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing: ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

render=$root/$build/bin/nimbara-render
if [ ! -x "$render" ]; then
  say "building nimbara-render in $build"
  scripts/deps.sh
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target nimbara-render >/dev/null
fi

# ---- The cluster.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/nimbara-slurm.XXXXXX")
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ -d "$tmp/log" ]; then
    for f in "$tmp"/log/*; do
      [ -s "$f" ] || continue
      say "--- $f (last lines)"
      tail -n 15 -- "$f" >&2 || true
    done
  fi
  rm -rf -- "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$tmp"/{munge,state,spool,log,run,out}
chmod 700 "$tmp/munge"

# A port nothing listens on, above the system's ports and below the ephemeral range that
# outgoing connections take their local ports from (a port in use there cannot be seen by
# connecting to it, yet cannot be bound).
free_port() {
  local port low=20000 high=32767 range
  if read -r range _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null && [ "$range" -gt 21024 ]; then
    high=$((range - 1))
  fi
  for _ in $(seq 1 100); do
    port=$((low + RANDOM % (high - low + 1)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  fail "no free port found"
}

wait_for() {  # SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq 1 $((limit * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "$what did not happen in ${limit}s"
}

user=$(id -un)
mungekey --create --keyfile "$tmp/munge/munge.key" >/dev/null 2>&1 ||
  dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 status=none
chmod 600 "$tmp/munge/munge.key"
socket=$tmp/munge/munge.socket
munged --foreground --force --socket "$socket" --key-file "$tmp/munge/munge.key" \
  --pid-file "$tmp/run/munged.pid" --log-file "$tmp/log/munged.log" \
  --seed-file "$tmp/munge/munge.seed" </dev/null >>"$tmp/log/munged.out" 2>&1 &
pids+=($!)
wait_for 10 "munged starting" test -S "$socket"

host=$(hostname -s)
cpus=$(nproc)
ctl_port=$(free_port)
node_port=$(free_port)
[ "$ctl_port" != "$node_port" ] || node_port=$((ctl_port + 1))
export SLURM_CONF=$tmp/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=nimbaratest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctl_port
SlurmdPort=$node_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool/%n
SlurmctldPidFile=$tmp/run/slurmctld.pid
SlurmdPidFile=$tmp/run/slurmd-%n.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MinJobAge=600
PlugStackConfig=$tmp/plugstack.conf
NodeName=nimbaranode NodeAddr=127.0.0.1 NodeHostname=$host CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=nimbaranode Default=YES MaxTime=INFINITE State=UP
EOF
: >"$tmp/plugstack.conf"

slurmctld -D -i -f "$SLURM_CONF" </dev/null >>"$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N nimbaranode -f "$SLURM_CONF" </dev/null >>"$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
node_idle() { [ "$(sinfo -h -n nimbaranode -o '%t' 2>/dev/null)" = idle ]; }
wait_for 60 "the node becoming idle" node_idle
say "cluster up in $((SECONDS - start_time))s (controller port $ctl_port, node port $node_port)"

farm=(scripts/farm/slurm.sh --render "$render" --log-dir "$tmp/log" --wait)
out=$tmp/out

# Pixels as stored (straight alpha for PNG), compared exactly, plus the same size, channels
# and pixel type.
same_pixels() {
  local a=$1 b=$2 info_a info_b
  info_a=$(oiiotool --info "$a" | sed 's/^[^:]*://')
  info_b=$(oiiotool --info "$b" | sed 's/^[^:]*://')
  [ "$info_a" = "$info_b" ] || fail "$b is$info_b, $a is$info_a"
  oiiotool --no-autopremult "$a" "$b" --fail 0 --warn 0 --diff >"$tmp/diff.txt" 2>&1 ||
    fail "$b differs from $a: $(tr '\n' ' ' <"$tmp/diff.txt")"
}

# ---- Frames: 5 frames, 2 per task, against a local sequence byte for byte.
look=(--set NIMBARA_FLOW_STRENGTH=0.3 --set NIMBARA_ANIMATION_SPEED=2)
"${farm[@]}" --frames 1-5 --chunk 2 --size 64x32 -o "$out/farm.###.png" --cpus-per-task 2 \
  -- "${look[@]}" || fail "the frames job failed"
"$render" -q "${look[@]}" --size 64x32 --frames 1-5 -o "$out/local.###.png"
for f in 1 2 3 4 5; do
  n=$(printf '%03d' "$f")
  cmp -- "$out/local.$n.png" "$out/farm.$n.png" || fail "frame $f differs"
done
if cmp -s -- "$out/farm.001.png" "$out/farm.005.png"; then fail "the frames do not change"; fi
say "frames: 5 frames in 3 tasks, identical to the local sequence"

# ---- Tiles: grids with unequal tiles, against one-piece renders pixel for pixel.
tiles_case() {  # NAME GRID SIZE EXTENSION RENDER_ARGS...
  local name=$1 grid=$2 size=$3 ext=$4
  shift 4
  "${farm[@]}" --tiles "$grid" --size "$size" -o "$out/$name-farm.$ext" -- "$@" ||
    fail "the $name tiles job failed"
  "$render" -q --size "$size" -o "$out/$name-local.$ext" "$@"
  same_pixels "$out/$name-local.$ext" "$out/$name-farm.$ext"
  # The tiles and the temporary join file are gone.
  local left
  left=$(find "$out" -name "*$name-farm*" ! -name "$name-farm.$ext")
  [ -z "$left" ] || fail "left behind: $left"
  say "tiles: $name ($grid of $size) identical to the one-piece render"
}
tiles_case sphere-png8 3x2 61x37 png --view sphere --set NIMBARA_FLOW_STRENGTH=0.2
tiles_case texture-png16 2x3 50x29 png --depth 16 --samples 2
tiles_case sphere-exr-half 3x3 47x47 exr --view sphere --exr-type half
tiles_case texture-exr-float 4x1 63x20 exr --exr-type float

# ---- Output names with characters oiiotool would expand, in a folder that has them too: the
# picture lands under its own name and nowhere else.
odd_dir="$out/odd %d?{x}"
odd_name='a{1+1}b #@%V*?.png'
mkdir -p -- "$odd_dir"
"${farm[@]}" --tiles 2x2 --size 30x20 -o "$odd_dir/$odd_name" -- --set NIMBARA_GAMMA=1.5 ||
  fail "the tiles job for '$odd_name' failed"
"$render" -q --size 30x20 -o "$out/odd-local.png" --set NIMBARA_GAMMA=1.5
cp -- "$odd_dir/$odd_name" "$out/odd-farm.png"  # oiiotool cannot read the name itself
same_pixels "$out/odd-local.png" "$out/odd-farm.png"
left=$(find "$odd_dir" -mindepth 1 ! -name "$odd_name")
[ -z "$left" ] || fail "left behind or written elsewhere: $left"
say "tiles: '$odd_name' in '$(basename -- "$odd_dir")' written under its own name"

# ---- Two submissions for one output: each joins its own tiles. The first one's jobs are
# held until the second has joined and removed its tiles.
"${farm[@]}" --tiles 2x1 --size 32x16 -o "$out/shared.png" --job-name first \
  --sbatch-arg --hold -- --set NIMBARA_GAMMA=2 2>"$tmp/first.txt" &
first=$!
held() { [ "$(squeue -h -n first -t PD -o %F | sort -u | wc -l)" -eq 2 ]; }
wait_for 30 "the first submission's jobs being held" held
"${farm[@]}" --tiles 2x1 --size 32x16 -o "$out/shared.png" --job-name second \
  -- --set NIMBARA_GAMMA=0.5 || fail "the second submission failed"
"$render" -q --size 32x16 -o "$out/shared-second.png" --set NIMBARA_GAMMA=0.5
same_pixels "$out/shared-second.png" "$out/shared.png"
for job in $(squeue -h -n first -o %F | sort -u); do scontrol release "$job"; done
wait "$first" || fail "the first submission failed after the second: $(tr '\n' ' ' <"$tmp/first.txt")"
"$render" -q --size 32x16 -o "$out/shared-first.png" --set NIMBARA_GAMMA=2
same_pixels "$out/shared-first.png" "$out/shared.png"
left=$(find "$out" -name "*shared.tiles*")
[ -z "$left" ] || fail "left behind: $left"
say "two submissions for one output: each joined its own tiles"

# ---- A log folder whose name holds a newline and a %: one sbatch argument, the folder used
# as named.
odd_log="$tmp/log %n
--partition=injected"
scripts/farm/slurm.sh --render "$render" --log-dir "$odd_log" --wait --frames 1 --size 8x8 \
  -o "$out/logged.png" || fail "a job with a newline in its log folder failed"
[ -f "$out/logged.png" ] || fail "the job logged into '$odd_log' wrote no picture"
logs=$(find "$odd_log" -name '*.log' -printf . | wc -c)
[ "$logs" -eq 1 ] || fail "expected one log in '$odd_log', found $logs"
say "log folder with a newline and a %: one argument, used as named"

# ---- Failing tasks: the join is cancelled and the exit status says so.
if "${farm[@]}" --tiles 2x1 --size 16x8 -o "$out/broken.png" -- --set NO_SUCH_SYMBOL=1 \
  2>"$tmp/broken.txt"; then
  fail "a job with failing tiles reported success"
fi
[ ! -e "$out/broken.png" ] || fail "a failed job left $out/broken.png"
if "${farm[@]}" --frames 1-2 --size 16x8 -o "$out/broken.#.png" -- --set NO_SUCH_SYMBOL=1 \
  2>"$tmp/broken.txt"; then
  fail "a job with failing frames reported success"
fi
say "failing tiles and frames: reported, no output"

say "PASS in $((SECONDS - start_time))s"
