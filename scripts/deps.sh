#!/usr/bin/env bash
# Installs Debian packages if any is missing: those given, or else the ones the build needs.
#   scripts/deps.sh [PACKAGE...]
# apt's output goes to stderr, so that callers' stdout stays theirs.
set -euo pipefail
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
  packages=(cmake g++ libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libopenexr-dev
    libcli11-dev libtomlplusplus-dev libtbb-dev libnoise-dev libstb-dev libcpp-httplib-dev
    nlohmann-json3-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >&2
