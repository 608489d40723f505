#!/usr/bin/env bash
# Regenerates docs/images from the presets, exactly (the same build writes the same bytes):
# for every preset in presets/, a lit sphere (NAME-sphere.png, 512x512) and its texture map
# (NAME-texture.png, 1024x512); for a ring preset (NAME_rings) only its texture, the disc seen
# from the north (512x512); the saturnian planet with the saturn_rings (saturnian-ringed.png,
# 1024x512, tilted 17 degrees towards the viewer and lit from the left, 26 degrees above the
# ring plane, so that both shadows show); and an animation strip of 8 frames of the
# jet_streams preset, its belts drifting on alternating jets as its turbulence boils
# (jet_streams-frame-1.png ... jet_streams-frame-8.png, 256x256 spheres, a quarter of a second
# apart), looped over 2 s so that frame 8 leads back into frame 1. Files of an earlier gallery
# that are no longer made are removed.
#   scripts/make-gallery.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
exe=$build/bin/nimbara-render
if [ ! -x "$exe" ]; then
  echo "make-gallery.sh: $exe is not built; run cmake --build $build first" >&2
  exit 2
fi

out=docs/images
mkdir -p "$out"
tmp=$(mktemp -d "$out/.gallery.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

for preset in presets/*.toml; do
  name=$(basename "$preset" .toml)
  case $name in
    *_rings) "$exe" -q --preset "$preset" --size 512x512 -o "$tmp/$name-texture.png" ;;
    *)
      "$exe" -q --preset "$preset" --view sphere --size 512x512 -o "$tmp/$name-sphere.png"
      "$exe" -q --preset "$preset" --size 1024x512 -o "$tmp/$name-texture.png"
      ;;
  esac
done
"$exe" -q --preset presets/saturnian.toml --view sphere --rings presets/saturn_rings.toml \
  --tilt 17 --light -0.6,0.225,0.768 --size 1024x512 -o "$tmp/saturnian-ringed.png"
"$exe" -q --preset presets/jet_streams.toml --set NIMBARA_LOOP_SECONDS=2 --fps 4 --view sphere \
  --size 256x256 --frames 1-8 -o "$tmp/jet_streams-frame-#.png"

# The studio's screenshot comes from its page test (tests/studio), not from here.
find "$out" -maxdepth 1 -name '*.png' ! -name studio.png -delete
mv "$tmp"/*.png "$out"/
ls -l "$out"
