#!/usr/bin/env bash
# Renders a fixed set of looks with one build of nimbara-render, and compares two such sets
# bit for bit, so that builds for other platforms can be checked against the native one.
#   scripts/cross/looks.sh render OUT_DIR RUNNER...
#   scripts/cross/looks.sh compare DIR_A DIR_B
# RUNNER is the command that runs the program, for example build/bin/nimbara-render,
# qemu-aarch64-static -L SYSROOT build-arm64/bin/nimbara-render or
# wine64 build-windows/bin/nimbara-render.exe.
# Every look (the default settings, two gammas and every preset of the library) is rendered
# as a float EXR texture and sphere, a 16-bit PNG texture (the sRGB encoding), and probed at
# a few texture positions and sphere pixels. compare prints "N outputs identical" or lists
# the outputs that differ, with how many values differ in each, and then exits 1.
set -euo pipefail

usage() {
  echo "usage: looks.sh render OUT_DIR RUNNER... | looks.sh compare DIR_A DIR_B" >&2
  exit 2
}

# renderLook OUT_DIR "NAME|OPTIONS" RUNNER...
renderLook() {
  local out=$1 name=${2%%|*} opts
  read -r -a opts <<<"${2#*|}"
  shift 2
  local run=("$@" --quiet "${opts[@]}")
  "${run[@]}" --view texture --size 128x64 --exr-type float -o "$out/$name.texture.exr"
  "${run[@]}" --view sphere --size 64x64 --exr-type float --tilt 20 --limb 0.4 \
    -o "$out/$name.sphere.exr"
  "${run[@]}" --view texture --size 64x32 --depth 16 -o "$out/$name.texture.png"
  local uv xy color probes=()
  for uv in 0,0 0.5,0.5 0.25,0.62 0.999,0.1 0.1,0.9,0.5; do
    color=$("${run[@]}" --probe "$uv")
    probes+=("probe $uv $color")
  done
  for xy in 32,32 5,40 60,20; do
    color=$("${run[@]}" --view sphere --size 64x64 --probe-pixel "$xy")
    probes+=("probe-pixel $xy $color")
  done
  printf '%s\n' "${probes[@]}" >"$out/$name.probe.txt"
}

render() {
  local out=$1
  shift
  [ $# -gt 0 ] || usage
  local runner=("$@")
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  rm -f "$out"/*.exr "$out"/*.png "$out"/*.probe.txt

  local presets
  presets=$("${runner[@]}" --list-presets | awk '{print $1}')
  [ -n "$presets" ] || {
    echo "looks.sh: $* lists no presets" >&2
    exit 1
  }
  # name, then the options that make the look
  local looks=("default|" "gamma-0.45|--set NIMBARA_GAMMA=0.45" "gamma-2.2|--set NIMBARA_GAMMA=2.2")
  local p
  for p in $presets; do looks+=("$p|--preset $p"); done

  # The looks are rendered a few at a time: under an emulator most of a run is start-up.
  local jobs=${NIMBARA_LOOKS_JOBS:-4} running=0 failed=0 look
  for look in "${looks[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    renderLook "$out" "$look" "${runner[@]}" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  if [ "$failed" -ne 0 ]; then
    echo "looks.sh: a look failed to render with $*" >&2
    exit 1
  fi
  echo "${#looks[@]} looks rendered into $out"
}

compare() {
  python3 - "$1" "$2" <<'EOF'
import os, struct, sys, zlib

def exr_values(path):
    """The samples of a scanline EXR (uncompressed, ZIPS or ZIP) as raw bytes per value."""
    data = open(path, "rb").read()
    if data[:4] != b"\x76\x2f\x31\x01":
        raise ValueError("not an OpenEXR file")
    pos, attrs = 8, {}
    while data[pos] != 0:
        end = data.index(b"\0", pos)
        name = data[pos:end].decode()
        end2 = data.index(b"\0", end + 1)
        size = struct.unpack_from("<i", data, end2 + 1)[0]
        attrs[name] = data[end2 + 5:end2 + 5 + size]
        pos = end2 + 5 + size
    pos += 1
    xmin, ymin, xmax, ymax = struct.unpack("<4i", attrs["dataWindow"])
    width, height = xmax - xmin + 1, ymax - ymin + 1
    compression = attrs["compression"][0]
    lines_per_chunk = {0: 1, 2: 1, 3: 16}.get(compression)
    if lines_per_chunk is None:
        raise ValueError("compression %d is not decoded here" % compression)
    channels, c = [], attrs["channels"]
    while c[0] != 0:
        end = c.index(b"\0")
        channels.append({0: 4, 1: 2, 2: 4}[struct.unpack_from("<i", c, end + 1)[0]])
        c = c[end + 17:]
    chunks = (height + lines_per_chunk - 1) // lines_per_chunk
    offsets = struct.unpack_from("<%dQ" % chunks, data, pos)
    values = []
    for off in offsets:
        y, size = struct.unpack_from("<2i", data, off)
        raw = data[off + 8:off + 8 + size]
        lines = min(lines_per_chunk, ymax + 1 - y)
        expected = lines * width * sum(channels)
        if compression != 0 and size < expected:
            t = bytearray(zlib.decompress(raw))
            for i in range(1, len(t)):
                t[i] = (t[i - 1] + t[i] - 128) & 0xFF
            half = (len(t) + 1) // 2
            raw = bytearray(len(t))
            raw[0::2], raw[1::2] = t[:half], t[half:]
        p = 0
        for _ in range(lines):
            for bytes_per in channels:
                for _ in range(width):
                    values.append(bytes(raw[p:p + bytes_per]))
                    p += bytes_per
    return values

def png_values(path):
    """The samples of a non-interlaced PNG as raw bytes per value."""
    data = open(path, "rb").read()
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        size, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + size]
        if kind == b"IHDR":
            ihdr = struct.unpack(">2I5B", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + size
    width, height, depth, color, _, _, interlace = ihdr
    if interlace:
        raise ValueError("interlaced PNG is not decoded here")
    samples = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color]
    bpp = max(1, samples * depth // 8)
    stride = (width * samples * depth + 7) // 8
    raw, prev, out, p = zlib.decompress(idat), bytearray(stride), [], 0
    for _ in range(height):
        f, line = raw[p], bytearray(raw[p + 1:p + 1 + stride])
        p += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 0xFF
            elif f == 2: line[i] = (line[i] + b) & 0xFF
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                q = a + b - c
                pa, pb, pc = abs(q - a), abs(q - b), abs(q - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        step = max(1, depth // 8)
        out += [bytes(line[i:i + step]) for i in range(0, stride, step)]
        prev = line
    return out

def text_values(path):
    return open(path, "rb").read().split()

def values(path):
    if path.endswith(".exr"): return exr_values(path)
    if path.endswith(".png"): return png_values(path)
    return text_values(path)

a, b = sys.argv[1], sys.argv[2]
names = sorted(set(os.listdir(a)) | set(os.listdir(b)))
if not names:
    print("looks.sh: no outputs in %s or %s" % (a, b), file=sys.stderr)
    sys.exit(1)
differ = []
for name in names:
    pa, pb = os.path.join(a, name), os.path.join(b, name)
    if not os.path.isfile(pa) or not os.path.isfile(pb):
        differ.append("%s: only in %s" % (name, a if os.path.isfile(pa) else b))
        continue
    if open(pa, "rb").read() == open(pb, "rb").read():
        continue
    try:
        va, vb = values(pa), values(pb)
    except (ValueError, KeyError, IndexError, struct.error, zlib.error) as e:
        differ.append("%s: bytes differ (%s)" % (name, e))
        continue
    if len(va) != len(vb):
        differ.append("%s: %d values against %d" % (name, len(va), len(vb)))
        continue
    n = sum(1 for x, y in zip(va, vb) if x != y)
    if n:
        differ.append("%s: %d of %d values differ" % (name, n, len(va)))
    else:
        print("%s: same values, other bytes (header or encoding)" % name)
if differ:
    print("\n".join(differ))
    print("%d of %d outputs differ" % (len(differ), len(names)))
    sys.exit(1)
print("%d outputs identical" % len(names))
EOF
}

case ${1:-} in
render)
  [ $# -ge 3 ] || usage
  shift
  render "$@"
  ;;
compare)
  [ $# -eq 3 ] || usage
  compare "$2" "$3"
  ;;
*) usage ;;
esac
