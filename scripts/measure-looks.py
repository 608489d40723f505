#!/usr/bin/python3
"""Measures presets against the real giant planets and counts their tears; prints a table.

  scripts/measure-looks.py --stats PLANET_STATS_PY [--build DIR] [--maps DIR] [--small-only]
                           [--threads N] [PRESET ...]

Each preset (a name of presets/ or a .toml file; all of presets/ by default) is rendered as
a 2048x1024 texture map with 2x2 samples per pixel, box-filtered to 512x256 and measured with
planet_stats.py (CIELAB from sRGB: bands, sigma L*, mean chroma C*, spectral slopes of L*
along rows at the equator and at 25-45 degrees, share of the latitude profile's variance
below 2 degrees). The real maps (jupiter, saturn, neptune, uranus from --maps, Debian's
stellarium-data by default) are measured as they are, 512x256, and only read.

Tears: the neighbour pairs (across and down, no wrap) whose largest channel differs by more
than 48 of 255 levels, at 2048x1024 and 4096x2048, 2x2 samples per pixel each. Structure
that the map resolves thins out from the smaller map to the larger; a tear does not.
--small-only leaves the 4096x2048 render out. Needs python3-numpy and python3-pil."""
import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLANETS = ['jupiter', 'saturn', 'neptune', 'uranus']
TEAR_LEVELS = 48


def load_stats(path):
    found = importlib.util.spec_from_file_location('planet_stats', path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.stats


def tears(path):
    a = np.asarray(Image.open(path).convert('RGB')).astype(np.int32)
    across = np.abs(a[:, 1:] - a[:, :-1]).max(axis=-1) > TEAR_LEVELS
    down = np.abs(a[1:] - a[:-1]).max(axis=-1) > TEAR_LEVELS
    return int(across.sum() + down.sum())


def render(exe, preset, size, out, threads):
    subprocess.run([exe, '-q', '--preset', preset, '--samples', '2', '--size', size,
                    '--threads', str(threads), '-o', out], check=True)


def row(name, s, tear_counts):
    cells = [name, '%d' % s['bands'], '%.1f' % s['sL'], '%.1f' % s['C'],
             '%.2f / %.2f' % (s['s_eq'], s['s_mid']), '%.2f' % s['fine']]
    cells += ['{:,}'.format(t) if t is not None else '' for t in tear_counts]
    return '| ' + ' | '.join(cells) + ' |'


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--stats', default=os.environ.get('PLANET_STATS'),
                    help='planet_stats.py (default: $PLANET_STATS)')
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    ap.add_argument('--maps', default='/usr/share/stellarium/textures')
    ap.add_argument('--small-only', action='store_true')
    ap.add_argument('--threads', type=int, default=4, help='render threads (default: 4)')
    ap.add_argument('presets', nargs='*')
    args = ap.parse_args()
    if not args.stats:
        ap.error('--stats: give the path of planet_stats.py (or set PLANET_STATS)')
    stats = load_stats(args.stats)
    exe = os.path.join(args.build, 'bin', 'nimbara-render')
    presets = args.presets or sorted(
        f[:-5] for f in os.listdir(os.path.join(ROOT, 'presets')) if f.endswith('.toml'))

    print('| | bands | σL* | mean C* | slope eq / 25–45° | fine (<2°) share '
          '| tears 2048 | tears 4096 |')
    print('|---|---|---|---|---|---|---|---|')
    for planet in PLANETS:
        path = os.path.join(args.maps, planet + '.png')
        if os.path.exists(path):
            print(row(planet.capitalize(), stats(path), [None, None]))
    with tempfile.TemporaryDirectory(prefix='measure-looks.') as tmp:
        for preset in presets:
            file = preset if preset.endswith('.toml') else os.path.join(ROOT, 'presets',
                                                                        preset + '.toml')
            name = os.path.basename(file)[:-5]
            small = os.path.join(tmp, name + '-2048.png')
            render(exe, file, '2048x1024', small, args.threads)
            counts = [tears(small), None]
            if not args.small_only:
                large = os.path.join(tmp, name + '-4096.png')
                render(exe, file, '4096x2048', large, args.threads)
                counts[1] = tears(large)
                os.remove(large)
            print(row('`%s`' % name, stats(small, (512, 256)), counts))
            sys.stdout.flush()


if __name__ == '__main__':
    main()
