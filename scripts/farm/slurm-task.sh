#!/usr/bin/env bash
# One task of a job that scripts/farm/slurm.sh submitted; Slurm runs a copy of this file, so
# it needs nothing beside it. Forms:
#   slurm-task.sh frames SIZE FIRST LAST CHUNK RENDER OUTPUT -- RENDER_ARGS...
#   slurm-task.sh tile SIZE COLS ROWS RENDER TILE_DIR EXTENSION -- RENDER_ARGS...
#   slurm-task.sh join SIZE COLS ROWS OIIOTOOL TILE_DIR OUTPUT KEEP_TILES
# SIZE is WIDTHxHEIGHT. The array index (SLURM_ARRAY_TASK_ID) picks the frames or the tile.
set -euo pipefail

die() {
  echo "slurm-task.sh: $*" >&2
  exit 1
}

# Tile I of a COLS x ROWS grid over WIDTH x HEIGHT, row by row from the top left, as X Y W H.
# Edges at floor(k * WIDTH / COLS): tiles differ by at most a pixel and cover the picture.
tile_rect() {
  local width=$1 height=$2 cols=$3 rows=$4 i=$5
  local c=$((i % cols)) r=$((i / cols))
  local x0=$((c * width / cols)) x1=$(((c + 1) * width / cols))
  local y0=$((r * height / rows)) y1=$(((r + 1) * height / rows))
  echo "$x0 $y0 $((x1 - x0)) $((y1 - y0))"
}

tile_file() {  # TILE_DIR INDEX EXTENSION
  printf '%s/tile-%06d.%s\n' "$1" "$2" "$3"
}

# --threads from the cores Slurm gave the task, unless the arguments choose.
threads_args() {
  local a
  for a in "$@"; do
    case $a in --threads | --threads=*) return ;; esac
  done
  [ -z "${SLURM_CPUS_PER_TASK:-}" ] || printf '%s\n' --threads "$SLURM_CPUS_PER_TASK"
}

array_index() {
  [[ ${SLURM_ARRAY_TASK_ID:-} =~ ^[0-9]+$ ]] || die "$1: not run as a task of a job array"
  echo "$SLURM_ARRAY_TASK_ID"
}

split_size() {  # WIDTHxHEIGHT -> "WIDTH HEIGHT"
  [[ $1 =~ ^([0-9]+)x([0-9]+)$ ]] || die "bad size '$1'"
  echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
}

mode=${1:-}
[ $# -eq 0 ] || shift

case $mode in
  frames)
    if [ $# -lt 7 ] || [ "$7" != "--" ]; then die "frames: bad arguments"; fi
    size=$1 first=$2 last=$3 chunk=$4 render=$5 output=$6
    shift 7
    index=$(array_index frames)
    a=$((first + index * chunk))
    b=$((a + chunk - 1))
    [ "$b" -le "$last" ] || b=$last
    [ "$a" -le "$b" ] || die "frames: task $index has no frames"
    mapfile -t threads < <(threads_args "$@")
    exec "$render" -q "$@" "${threads[@]}" --size "$size" --frames "$a-$b" -o "$output"
    ;;

  tile)
    if [ $# -lt 7 ] || [ "$7" != "--" ]; then die "tile: bad arguments"; fi
    size=$1 cols=$2 rows=$3 render=$4 tile_dir=$5 ext=$6
    shift 7
    wh=$(split_size "$size")
    read -r width height <<<"$wh"
    index=$(array_index tile)
    read -r x y w h < <(tile_rect "$width" "$height" "$cols" "$rows" "$index")
    mapfile -t threads < <(threads_args "$@")
    exec "$render" -q "$@" "${threads[@]}" --size "$size" --region "$x,$y,$w,$h" \
      -o "$(tile_file "$tile_dir" "$index" "$ext")"
    ;;

  join)
    [ $# -eq 7 ] || die "join: bad arguments"
    size=$1 cols=$2 rows=$3 oiiotool=$4 tile_dir=$5 output=$6 keep=$7
    wh=$(split_size "$size")
    read -r width height <<<"$wh"
    ext=${output##*.}
    count=$((cols * rows))
    for ((i = 0; i < count; i++)); do
      file=$(tile_file "$tile_dir" "$i" "$ext")
      [ -f "$file" ] || die "join: missing tile $file"
    done
    # oiiotool's --paste puts the image below the top of its stack into the top one. The
    # tiles go on the stack last to first; the first, padded to the whole picture, becomes
    # the canvas the others are pasted into, one by one. The canvas keeps the first tile's
    # channels and pixel type. --no-autopremult keeps PNG colours as stored (straight alpha):
    # premultiplying on reading and dividing on writing would change edge pixels. --native
    # holds the pixels in the files' type, not float: about two thirds of the memory.
    # oiiotool expands #, @, %d, %V and {...} in names and takes ? in an input name and % in
    # the folder of an output for its own: it runs in the tile folder on plain names, with
    # its expansions off, and the result is moved to the output's name afterwards.
    cmd=("$oiiotool" --wildcardoff --evaloff --native --no-autopremult)
    for ((i = count - 1; i >= 0; i--)); do
      cmd+=("$(tile_file . "$i" "$ext")")
    done
    cmd+=(--crop "${width}x${height}+0+0" --fullpixels)
    for ((i = 1; i < count; i++)); do
      read -r x y _ _ < <(tile_rect "$width" "$height" "$cols" "$rows" "$i")
      cmd+=(--paste "+$x+$y")
    done
    # Written under a temporary name with the same extension (oiiotool picks the format by
    # it) in the tile folder, moved beside the output under another temporary name, then
    # renamed over the output.
    dir=$(dirname -- "$output")
    name=$(basename -- "$output")
    joined=$tile_dir/joined.${SLURM_JOB_ID:-$$}.$ext
    tmp=$dir/.${name%.*}.${SLURM_JOB_ID:-$$}.partial.$ext
    trap 'rm -f -- "$joined" "$tmp"' EXIT
    (cd -- "$tile_dir" && "${cmd[@]}" -o "$(basename -- "$joined")")
    mv -f -- "$joined" "$tmp"
    mv -f -- "$tmp" "$output"
    trap - EXIT
    if [ "$keep" != 1 ]; then
      for ((i = 0; i < count; i++)); do
        rm -f -- "$(tile_file "$tile_dir" "$i" "$ext")"
      done
      rmdir -- "$tile_dir" 2>/dev/null || true
    fi
    ;;

  *)
    die "unknown form '$mode'"
    ;;
esac
