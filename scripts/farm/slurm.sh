#!/usr/bin/env bash
# Submits a nimbara-render job to a Slurm cluster: a job array whose tasks render ranges of
# frames or tiles of one picture and, for tiles, a dependent job that joins them with oiiotool.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/farm/slurm.sh [OPTIONS] -o OUTPUT [-- NIMBARA_RENDER_ARGS...]

Submits nimbara-render to Slurm as a job array (sbatch --array). With --frames each task
renders --chunk frames; with --tiles each task renders one tile (--region) of the picture and
a final job, started when every tile succeeded (--dependency=afterok), joins the tiles with
oiiotool into OUTPUT, written under a temporary name and renamed when complete. The joined
picture has the pixels of a render in one piece. Every node must see the program, the
output folder and the tile folder at the same paths.

Options:
  -o, --output FILE     Output .png or .exr; with --frames a run of # takes the frame number
  --size WxH            Picture size [default: 2048x1024]
  --frames FIRST-LAST   Render a sequence, --chunk frames per task
  --chunk N             Frames per task [default: 1]
  --tiles CxR           Render one picture as C columns by R rows of tiles, then join them
  --tile-dir DIR        Folder in which each submission makes a new folder for its tiles
                        [default: OUTPUT's folder, the new folder being .NAME.tiles.XXXXXX]
  --keep-tiles          Keep the tiles after the join
  --render PROGRAM      nimbara-render as the nodes run it [default: nimbara-render]
  --oiiotool PROGRAM    oiiotool as the nodes run it [default: oiiotool]
  --partition NAME      Slurm partition [default: the cluster's default]
  --cpus-per-task N     Cores per task, passed on as --threads [default: the cluster's]
  --mem SIZE            Memory per render task, e.g. 4G [default: the cluster's]
  --time LIMIT          Time limit per render task, e.g. 2:00:00 [default: the partition's]
  --join-mem SIZE       Memory for the join (it holds the whole picture) [default: --mem]
  --join-time LIMIT     Time limit for the join [default: --time]
  --max-running N       At most N tasks of the array at once (--array=...%N)
  --job-name NAME       [default: nimbara]
  --log-dir DIR         Folder for the jobs' logs [default: the current folder]
  --sbatch-arg ARG      One more sbatch argument for every job; repeatable
  --wait                Wait until the jobs end; the exit status tells whether all succeeded
  --dry-run             Print the sbatch commands instead of submitting
  -h, --help            Print this help and exit

Arguments after -- go to every nimbara-render run (--set, --preset, --view, --frame, ...);
--output, --size, --region and --frames are set by this script.

Examples:
  scripts/farm/slurm.sh --frames 1-240 --chunk 10 --size 16384x8192 -o /farm/jovian.####.exr \
      --cpus-per-task 16 -- --preset presets/jovian.toml
  scripts/farm/slurm.sh --tiles 8x4 --size 65536x32768 -o /farm/map.exr --cpus-per-task 16 \
      --join-mem 40G -- --preset presets/ice_giant.toml
EOF
}

die() {
  echo "slurm.sh: $*" >&2
  exit 2
}

need_value() {
  [ "$2" -ge 2 ] || die "$1 needs a value (see --help)"
}

is_count() {
  [[ $1 =~ ^[1-9][0-9]{0,8}$ ]]
}

output="" size="2048x1024" frames="" chunk=1 tiles="" tile_dir="" keep_tiles=0
render="nimbara-render" oiiotool="oiiotool" partition="" cpus="" mem="" time_limit=""
join_mem="" join_time="" max_running="" job_name="nimbara" log_dir="" wait=0 dry_run=0
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    -o | --output) need_value "$1" $#; output=$2; shift ;;
    --size) need_value "$1" $#; size=$2; shift ;;
    --frames) need_value "$1" $#; frames=$2; shift ;;
    --chunk) need_value "$1" $#; chunk=$2; shift ;;
    --tiles) need_value "$1" $#; tiles=$2; shift ;;
    --tile-dir) need_value "$1" $#; tile_dir=$2; shift ;;
    --keep-tiles) keep_tiles=1 ;;
    --render) need_value "$1" $#; render=$2; shift ;;
    --oiiotool) need_value "$1" $#; oiiotool=$2; shift ;;
    --partition) need_value "$1" $#; partition=$2; shift ;;
    --cpus-per-task) need_value "$1" $#; cpus=$2; shift ;;
    --mem) need_value "$1" $#; mem=$2; shift ;;
    --time) need_value "$1" $#; time_limit=$2; shift ;;
    --join-mem) need_value "$1" $#; join_mem=$2; shift ;;
    --join-time) need_value "$1" $#; join_time=$2; shift ;;
    --max-running) need_value "$1" $#; max_running=$2; shift ;;
    --job-name) need_value "$1" $#; job_name=$2; shift ;;
    --log-dir) need_value "$1" $#; log_dir=$2; shift ;;
    --sbatch-arg) need_value "$1" $#; extra+=("$2"); shift ;;
    --wait) wait=1 ;;
    --dry-run) dry_run=1 ;;
    --) shift; break ;;
    *) die "unknown option '$1' (nimbara-render's options go after --; see --help)" ;;
  esac
  shift
done
render_args=("$@")

# ---- Checks, before anything is submitted.
[ -n "$output" ] || die "-o OUTPUT is required"
case ${output,,} in
  *.png | *.exr) ;;
  *) die "-o '$output': the name must end in .png or .exr" ;;
esac
[[ $size =~ ^([1-9][0-9]*)[xX]([1-9][0-9]*)$ ]] || die "--size '$size': expected WIDTHxHEIGHT"
width=${BASH_REMATCH[1]} height=${BASH_REMATCH[2]}
if [ ${#width} -gt 5 ] || [ ${#height} -gt 5 ]; then die "--size '$size' is too large"; fi
[ -n "$frames" ] || [ -n "$tiles" ] || die "give --frames FIRST-LAST or --tiles CxR"
[ -z "$frames" ] || [ -z "$tiles" ] ||
  die "--tiles renders one picture; pick its frame with -- --frame N instead of --frames"
is_count "$chunk" || die "--chunk '$chunk': expected a whole number > 0"
[ -z "$cpus" ] || is_count "$cpus" || die "--cpus-per-task '$cpus': expected a whole number > 0"
[ -z "$max_running" ] || is_count "$max_running" ||
  die "--max-running '$max_running': expected a whole number > 0"
for a in "${render_args[@]}"; do
  case $a in
    -o | --output | --output=* | --size | --size=* | --region | --region=* | --frames | --frames=*)
      die "'$a' among the nimbara-render arguments: this script sets it" ;;
  esac
done
if [ -n "$cpus" ]; then
  for a in "${render_args[@]}"; do
    case $a in --threads | --threads=*) die "give --cpus-per-task or --threads, not both" ;; esac
  done
fi

# The nodes run in other folders: paths become absolute. A program name without a slash is
# looked up on the nodes' PATH.
absolute() { realpath -m -- "$1"; }
output=$(absolute "$output")
case $render in */*) render=$(absolute "$render") ;; esac
case $oiiotool in */*) oiiotool=$(absolute "$oiiotool") ;; esac
[ -z "$log_dir" ] || log_dir=$(absolute "$log_dir")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
task_script=$here/slurm-task.sh
[ -r "$task_script" ] || die "missing $task_script"

common=(--job-name "$job_name")
[ -z "$partition" ] || common+=(--partition "$partition")
common+=("${extra[@]}")
render_opts=()
[ -z "$cpus" ] || render_opts+=(--cpus-per-task "$cpus")
[ -z "$mem" ] || render_opts+=(--mem "$mem")
[ -z "$time_limit" ] || render_opts+=(--time "$time_limit")
# The log file option for jobs named by pattern $1, into the array log; one argument whatever
# the folder's name holds (a newline too). A % is doubled: sbatch would read it as a pattern.
log_opt() {
  log=()
  [ -z "$log_dir" ] || log=("--output=${log_dir//%/%%}/$1")
}

submit() {  # sbatch ARGS...; prints the job ID
  if [ "$dry_run" -eq 1 ]; then
    printf '%q ' sbatch "$@" >&2
    echo >&2
    echo "DRYRUN"
    return
  fi
  # With --wait, sbatch prints the ID at once and exits with the job's status when it ends.
  local id status=0
  id=$(sbatch --parsable "$@") || status=$?
  id=${id%%$'\n'*}
  printf '%s\n' "${id%%;*}"
  return "$status"
}

# Whether every job of ID (each task of an array) completed. sbatch --wait alone does not
# tell: a job cancelled before it started (a dependency that failed) leaves it with status 0.
completed() {
  local states
  states=$(scontrol show job -o "$1" 2>/dev/null | grep -o 'JobState=[A-Z_]*' | sort -u) ||
    return 0  # the record is gone already: sbatch's status stands
  [ "$states" = "JobState=COMPLETED" ]
}

[ -z "$log_dir" ] || [ "$dry_run" -eq 1 ] || mkdir -p -- "$log_dir"
mkdir_for() { [ "$dry_run" -eq 1 ] || mkdir -p -- "$1"; }

if [ -n "$frames" ]; then
  [[ $frames =~ ^([0-9]{1,8})(-([0-9]{1,8}))?$ ]] || die "--frames '$frames': expected FIRST-LAST"
  first=$((10#${BASH_REMATCH[1]}))
  last=$((10#${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}))
  [ "$last" -ge "$first" ] || die "--frames '$frames': LAST is before FIRST"
  if [ "$last" -gt "$first" ]; then
    case $(basename -- "$output") in
      *'#'*) ;;
      *) die "--frames: the output name needs a run of # for the frame number" ;;
    esac
  fi
  tasks=$(((last - first + chunk) / chunk))
  array="0-$((tasks - 1))${max_running:+%$max_running}"
  mkdir_for "$(dirname -- "$output")"
  wait_opt=()
  [ "$wait" -eq 0 ] || wait_opt=(--wait)
  log_opt "%x-%A_%a.log"
  status=0
  id=$(submit "${common[@]}" "${render_opts[@]}" "${log[@]}" "${wait_opt[@]}" --array "$array" \
    "$task_script" frames "${width}x$height" "$first" "$last" "$chunk" "$render" "$output" -- \
    "${render_args[@]}") || status=$?
  [ -n "$id" ] || exit 1
  echo "slurm.sh: job array $id: frames $first-$last in $tasks tasks -> $output" >&2
  if [ "$wait" -eq 1 ] && [ "$status" -eq 0 ] && ! completed "$id"; then status=1; fi
  [ "$status" -eq 0 ] || echo "slurm.sh: job array $id failed (status $status)" >&2
  exit "$status"
fi

[[ $tiles =~ ^([1-9][0-9]{0,3})[xX]([1-9][0-9]{0,3})$ ]] || die "--tiles '$tiles': expected CxR"
cols=$((10#${BASH_REMATCH[1]})) rows=$((10#${BASH_REMATCH[2]}))
if [ "$cols" -gt "$width" ] || [ "$rows" -gt "$height" ]; then
  die "--tiles '$tiles': more tiles than pixels of the $size picture"
fi
# Every submission gets a folder of its own for its tiles, so that two jobs for one output
# cannot join or remove each other's tiles. Its name keeps only plain characters of the
# output's name: the tile paths reach oiiotool, which reads some characters as patterns.
name=$(basename -- "$output")
name=${name%.*}
name=${name//[^A-Za-z0-9._-]/_}
if [ -n "$tile_dir" ]; then
  tile_parent=$(absolute "$tile_dir") tile_name=$name.tiles.XXXXXX
else
  tile_parent=$(dirname -- "$output") tile_name=.$name.tiles.XXXXXX
fi
mkdir_for "$tile_parent"
mkdir_for "$(dirname -- "$output")"
if [ "$dry_run" -eq 1 ]; then
  tile_dir=$tile_parent/$tile_name
else
  tile_dir=$(mktemp -d -- "$tile_parent/$tile_name") || die "cannot make a tile folder in $tile_parent"
  # mktemp makes it private; give it the permissions mkdir would.
  chmod "$(printf '%o' $((0777 & ~8#$(umask))))" -- "$tile_dir"
fi
tasks=$((cols * rows))
array="0-$((tasks - 1))${max_running:+%$max_running}"
log_opt "%x-%A_%a.log"
id=$(submit "${common[@]}" "${render_opts[@]}" "${log[@]}" --array "$array" \
  "$task_script" tile "${width}x$height" "$cols" "$rows" "$render" "$tile_dir" \
  "${output##*.}" -- "${render_args[@]}")
echo "slurm.sh: job array $id: $tasks tiles of $size into $tile_dir" >&2

join_opts=(--dependency "afterok:$id" --kill-on-invalid-dep=yes)
join_mem=${join_mem:-$mem}
join_time=${join_time:-$time_limit}
[ -z "$join_mem" ] || join_opts+=(--mem "$join_mem")
[ -z "$join_time" ] || join_opts+=(--time "$join_time")
[ "$wait" -eq 0 ] || join_opts+=(--wait)
log_opt "%x-join-%j.log"
status=0
join_id=$(submit "${common[@]}" "${join_opts[@]}" "${log[@]}" \
  "$task_script" join "${width}x$height" "$cols" "$rows" "$oiiotool" "$tile_dir" "$output" \
  "$keep_tiles") || status=$?
[ -n "$join_id" ] || exit 1
echo "slurm.sh: job $join_id joins them into $output" >&2
if [ "$wait" -eq 1 ] && [ "$status" -eq 0 ] && ! completed "$join_id"; then status=1; fi
[ "$status" -eq 0 ] || echo "slurm.sh: the tiles or their join failed (status $status)" >&2
exit "$status"
