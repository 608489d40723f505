#!/usr/bin/env python3
"""The figures of looping and of drift shear, rendered by nimbara-render and measured.

  loop   jovian_storms with drift 0.03, 6 jets and animation speed 0.3 as a 256x256 sphere at
         30 fps: the mean change between consecutive frames 1 to 48 against the change from
         frame 48 back to frame 1, in 8-bit levels (mean over pixels and channels). With a
         loop of 1.6 s (--loop 1.6) frame 49 is frame 1 again: its difference from frame 1 and
         the step from frame 48 to 49 are printed too.
  shear  jet_streams' flowed latitude (band mode latitude, a grey gradient from 0 to 1, no
         overlay, linear workflow off, float EXR 1024x512) at t = 0, 10, 60, 300 and 10^4 s,
         and at 302.5 and 10002.5 s, half-way through a blend of jet_streams' 10 s drift cycle:
         the mean change from row to row over the mean change from column to column, and the
         mean column step itself.

  /usr/bin/python3 scripts/drift-figures.py [-b BUILD_DIR] [--loop SECONDS] [--set SYMBOL=VALUE]...

--set adds settings to both figures: NIMBARA_DRIFT_CYCLE=0 gives the drift without renewal.
Needs numpy and PIL; reads the float EXR files the program writes (ZIP compression) without
other libraries."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np


def read_exr(path):
    """Channel R of a scanline OpenEXR file with FLOAT channels and ZIP or no compression."""
    data = open(path, "rb").read()
    assert struct.unpack("<I", data[:4])[0] == 20000630, path
    pos = 8
    attrs = {}
    while data[pos] != 0:
        end = data.index(b"\0", pos)
        name = data[pos:end].decode()
        end2 = data.index(b"\0", end + 1)
        size = struct.unpack("<i", data[end2 + 1:end2 + 5])[0]
        attrs[name] = data[end2 + 5:end2 + 5 + size]
        pos = end2 + 5 + size
    pos += 1
    channels = []
    ch = attrs["channels"]
    p = 0
    while ch[p] != 0:
        end = ch.index(b"\0", p)
        channels.append((ch[p:end].decode(), struct.unpack("<i", ch[end + 1:end + 5])[0]))
        p = end + 17
    assert all(t == 2 for _, t in channels), "float channels only"
    xmin, ymin, xmax, ymax = struct.unpack("<4i", attrs["dataWindow"])
    w, h = xmax - xmin + 1, ymax - ymin + 1
    compression = attrs["compression"][0]
    lines = {0: 1, 2: 1, 3: 16}[compression]
    chunks = (h + lines - 1) // lines
    offsets = struct.unpack("<%dQ" % chunks, data[pos:pos + 8 * chunks])
    out = np.zeros((h, w), np.float32)
    index = [n for n, _ in channels].index("R")
    for off in offsets:
        y, size = struct.unpack("<ii", data[off:off + 8])
        raw = data[off + 8:off + 8 + size]
        n = min(lines, ymax + 1 - y)
        expected = n * w * 4 * len(channels)
        if compression != 0 and size < expected:
            d = np.frombuffer(zlib.decompress(raw), np.uint8).astype(np.int32)
            d[1:] -= 128
            t = (np.cumsum(d) & 255).astype(np.uint8)
            half = (t.size + 1) // 2
            b = np.empty_like(t)
            b[0::2] = t[:half]
            b[1::2] = t[half:]
            raw = b.tobytes()
        block = np.frombuffer(raw, "<f4").reshape(n, len(channels), w)
        out[y - ymin:y - ymin + n] = block[:, index, :]
    return out.astype(np.float64)


def read_png8(path):
    """An 8-bit RGB PNG, as the program writes it, in levels."""
    from PIL import Image

    return np.asarray(Image.open(path).convert("RGB")).astype(np.float64)


LATITUDE_PRESET = """[parameters]
NIMBARA_BAND_MODE = "latitude"
NIMBARA_OVERLAY_STRENGTH = 0
[[gradient]]
color = [0, 0, 0]
position = 0.0
interpolation = "linear"
[[gradient]]
color = [1, 1, 1]
position = 1.0
interpolation = "linear"
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-b", "--build", default="build")
    ap.add_argument("--loop", type=float, default=0)
    ap.add_argument("--set", action="append", default=[])
    args = ap.parse_args()
    exe = os.path.join(args.build, "bin", "nimbara-render")
    extra = [a for s in args.set for a in ("--set", s)]
    with tempfile.TemporaryDirectory() as tmp:
        run = lambda *a: subprocess.run([exe, "-q", *a, *extra], check=True)

        loop = ["--set", "NIMBARA_LOOP_SECONDS=%g" % args.loop] if args.loop else []
        run("--preset", "jovian_storms", "--set", "NIMBARA_DRIFT_SPEED=0.03", "--set",
            "NIMBARA_DRIFT_JETS=6", "--set", "NIMBARA_ANIMATION_SPEED=0.3", *loop, "--view",
            "sphere", "--size", "256x256", "--frames", "1-49", "-o",
            os.path.join(tmp, "loop-##.png"))
        f = [read_png8(os.path.join(tmp, "loop-%02d.png" % i)) for i in range(1, 50)]
        diff = lambda a, b: np.abs(a - b).mean()
        steps = [diff(f[i + 1], f[i]) for i in range(47)]
        step = float(np.mean(steps))
        jump = diff(f[47], f[0])
        print("loop: mean step between frames 1-48 %.3f levels (max %.3f); "
              "frame 48 -> 1 %.3f (%.1fx)" % (step, max(steps), jump, jump / step))
        print("loop: frame 49 vs frame 1 %.3f levels; step 48 -> 49 %.3f" %
              (diff(f[48], f[0]), diff(f[48], f[47])))

        preset = os.path.join(tmp, "latitude.toml")
        with open(preset, "w") as out:
            out.write(LATITUDE_PRESET)
        base = None
        for t in ["0", "10", "60", "300", "302.5", "10000", "10002.5"]:
            exr = os.path.join(tmp, "lat-%s.exr" % t)
            run("--preset", "jet_streams", "--preset", preset, "--linear-workflow", "off",
                "--exr-type", "float", "--size", "1024x512", "--time", t, "-o", exr)
            v = read_exr(exr)
            rows = np.abs(np.diff(v, axis=0)).mean()
            cols = np.abs(np.diff(v, axis=1)).mean()
            ratio = rows / cols
            base = base or ratio
            print("shear: t = %7s s  rows/columns %.2f (%.2fx of t = 0)  column step %.3g" %
                  (t, ratio, ratio / base, cols))


if __name__ == "__main__":
    sys.exit(main())
