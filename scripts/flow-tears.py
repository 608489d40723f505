#!/usr/bin/python3
"""Counts tears in the flow: steps between neighbouring pixels that do not thin out as the map
grows. A smooth flow's steps become smaller with the pixel, so fewer of them exceed a fixed
threshold at a larger size; a tear stays a step at every size.

  flow-tears.py [--build DIR] [--threads N] tears [PRESET ...]
      every preset (or those named): pixel pairs, across and down, whose largest channel
      differs by more than 48 of 255, in the 8-bit map at 2048x1024 and 4096x2048 with
      --samples 2
  flow-tears.py [--build DIR] [--threads N] ramp [--preset NAME] [--space S ...] [--sizes W ...]
      the preset's flow (storm_giant unless named) on a latitude ramp: band mode latitude, a
      linear black-to-white gradient, no overlay, tone or storms, linear workflow off, so the
      red channel of the float EXR is the flowed latitude; pixel pairs differing by more than
      0.02, for each flow space (texture, wrapped, sphere unless named) at Wx(W/2), W = 1024
      and 4096 unless named

Run from anywhere; renders into a temporary folder. Needs python3-numpy and python3-pil."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

RAMP = """[parameters]
NIMBARA_BAND_MODE = "latitude"
NIMBARA_OVERLAY_STRENGTH = 0.0
NIMBARA_CONTRAST = 0.0
NIMBARA_BRIGHTNESS = 0.0
NIMBARA_SATURATION = 0.0
NIMBARA_GAMMA = 1.0
NIMBARA_STORM_COUNT = 0
NIMBARA_MAIN_STORM = false
[[gradient]]
color = [0.0, 0.0, 0.0]
position = 0.0
interpolation = "linear"
[[gradient]]
color = [1.0, 1.0, 1.0]
position = 1.0
interpolation = "linear"
"""


def read_exr(path):
    """The channels of a scanline OpenEXR file (no, ZIPS or ZIP compression) by name."""
    b = open(path, 'rb').read()
    if struct.unpack_from('<I', b, 0)[0] != 20000630:
        sys.exit('%s: not an OpenEXR file' % path)
    pos, attrs = 8, {}
    while b[pos] != 0:
        end = b.index(b'\0', pos)
        name = b[pos:end].decode()
        pos = end + 1
        end = b.index(b'\0', pos)
        pos = end + 1
        size = struct.unpack_from('<i', b, pos)[0]
        attrs[name] = b[pos + 4:pos + 4 + size]
        pos += 4 + size
    pos += 1
    chans, c, p = [], attrs['channels'], 0
    while c[p] != 0:
        end = c.index(b'\0', p)
        chans.append((c[p:end].decode(), struct.unpack_from('<i', c, end + 1)[0]))
        p = end + 17
    compression = attrs['compression'][0]
    if compression not in (0, 2, 3):
        sys.exit('%s: compression %d is not read here' % (path, compression))
    x0, y0, x1, y1 = struct.unpack('<4i', attrs['dataWindow'])
    width, height = x1 - x0 + 1, y1 - y0 + 1
    lines = 16 if compression == 3 else 1
    offsets = struct.unpack_from('<%dQ' % ((height + lines - 1) // lines), b, pos)
    types = {0: ('<u4', 4), 1: ('<f2', 2), 2: ('<f4', 4)}
    out = {n: np.zeros((height, width), np.float64) for n, _ in chans}
    for off in offsets:
        y, n = struct.unpack_from('<ii', b, off)
        data = b[off + 8:off + 8 + n]
        count = min(lines, y1 + 1 - y)
        raw = count * width * sum(types[t][1] for _, t in chans)
        if compression != 0 and n < raw:
            d = np.frombuffer(zlib.decompress(data), np.uint8).astype(np.int64)
            t = ((np.cumsum(d - 128) + 128) % 256).astype(np.uint8)  # undo the predictor
            half = (t.size + 1) // 2
            z = np.empty_like(t)
            z[0::2], z[1::2] = t[:half], t[half:]  # undo the byte split
            data = z.tobytes()
        q = 0
        for line in range(count):
            for name, t in chans:
                dtype, size = types[t]
                out[name][y - y0 + line] = np.frombuffer(data, dtype, width, q)
                q += width * size
    return out


def steps(a, threshold):
    """Neighbour pairs, across and down, differing by more than threshold."""
    return int((np.abs(np.diff(a, axis=1)) > threshold).sum() +
               (np.abs(np.diff(a, axis=0)) > threshold).sum())


def channel_steps(a, threshold):
    """Neighbour pairs, across and down, whose largest channel differs by more than threshold."""
    return int((np.abs(np.diff(a, axis=1)).max(axis=2) > threshold).sum() +
               (np.abs(np.diff(a, axis=0)).max(axis=2) > threshold).sum())


def render(args, out, *options):
    exe = os.path.join(args.build, 'bin', 'nimbara-render')
    subprocess.run([exe, '--quiet', '--threads', str(args.threads), *options, '-o', out],
                   check=True)


def presets():
    folder = os.path.join(ROOT, 'presets')
    return sorted(f[:-5] for f in os.listdir(folder) if f.endswith('.toml'))


def tears(args, tmp):
    sizes = ((2048, 1024), (4096, 2048))
    print('| preset | %s |' % ' | '.join('%dx%d' % s for s in sizes))
    print('|---|' + '---:|' * len(sizes))
    for name in args.names or presets():
        counts = []
        for w, h in sizes:
            out = os.path.join(tmp, 'tears.png')
            render(args, out, '--preset', name, '--size', '%dx%d' % (w, h), '--samples', '2')
            a = np.asarray(Image.open(out).convert('RGB')).astype(np.int32)
            counts.append(channel_steps(a, 48))
        print('| %s | %s |' % (name, ' | '.join('{:,}'.format(c) for c in counts)))


def ramp(args, tmp):
    ramp_file = os.path.join(tmp, 'ramp.toml')
    with open(ramp_file, 'w') as f:
        f.write(RAMP)
    widths = args.sizes or [1024, 4096]
    print('| %s, flow space | %s |' % (args.preset, ' | '.join('%dx%d' % (w, w // 2)
                                                             for w in widths)))
    print('|---|' + '---:|' * len(widths))
    for space in args.space or ['texture', 'wrapped', 'sphere']:
        counts = []
        for w in widths:
            out = os.path.join(tmp, 'ramp.exr')
            render(args, out, '--preset', args.preset, '--preset', ramp_file, '--set',
                   'NIMBARA_FLOW_SPACE=' + space, '--linear-workflow', 'off', '--size',
                   '%dx%d' % (w, w // 2), '--exr-type', 'float')
            counts.append(steps(read_exr(out)['R'], 0.02))
        print('| %s | %s |' % (space, ' | '.join('{:,}'.format(c) for c in counts)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'))
    parser.add_argument('--threads', type=int, default=4)
    sub = parser.add_subparsers(dest='mode', required=True)
    t = sub.add_parser('tears')
    t.add_argument('names', nargs='*')
    r = sub.add_parser('ramp')
    r.add_argument('--preset', default='storm_giant')
    r.add_argument('--space', action='append')
    r.add_argument('--sizes', type=int, nargs='+')
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        (tears if args.mode == 'tears' else ramp)(args, tmp)


if __name__ == '__main__':
    main()
