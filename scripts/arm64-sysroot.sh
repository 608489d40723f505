#!/usr/bin/env bash
# Makes an arm64 sysroot from Debian's arm64 packages without installing them: a private apt
# configuration (own sources, lists, cache and state) downloads the packages and their
# library dependencies, and each is unpacked into the sysroot with dpkg-deb -x. The system's
# package set and architectures stay as they are (a multiarch install of the -dev packages
# would replace the amd64 ones).
#   scripts/arm64-sysroot.sh [SYSROOT]
# SYSROOT defaults to $NIMBARA_ARM64_SYSROOT, else /opt/sysroot-arm64. The downloads are kept
# in $NIMBARA_CACHE_DIR/arm64-apt (default ~/.cache/nimbara). A stamp in the sysroot holds the
# versions it was made from: with the same versions a second run leaves it as it is.
# Installs what the host needs to cross-build and to run the result (compiler, qemu).
set -euo pipefail

sysroot=$(realpath -m "${1:-${NIMBARA_ARM64_SYSROOT:-/opt/sysroot-arm64}}")
cache=${NIMBARA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nimbara}/arm64-apt
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

"$(dirname "$0")/deps.sh" cmake g++ g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static \
  dpkg-dev apt

# What the project links against on arm64 (the benchmarks' libraries are left out).
packages=(libc6-dev libstdc++-12-dev libgcc-12-dev linux-libc-dev libpng-dev libopenexr-dev
  libimath-dev zlib1g-dev libtbb-dev libcli11-dev libtomlplusplus-dev libgtest-dev libgmock-dev
  libcpp-httplib-dev libcpp-httplib0.11 nlohmann-json3-dev)

# The private apt tree: the system's Debian suites, for arm64 only, and an empty package
# state, so every dependency is resolved and downloaded.
mkdir -p "$cache"/{lists/partial,archives/partial,state,etc/sources.list.d,etc/preferences.d}
: >"$cache/state/status"
sources=/etc/apt/sources.list.d/debian.sources
if [ -f "$sources" ]; then
  sed -e '/^Types:/s/.*/Types: deb/' "$sources" >"$cache/etc/sources.list.d/debian.sources"
else
  cat >"$cache/etc/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
fi
apt=(-o "APT::Architecture=arm64" -o "APT::Architectures::=arm64"
  -o "Dir::Etc=$cache/etc" -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$cache/etc/sources.list.d"
  -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=$cache/etc/preferences.d"
  -o "Dir::Etc::Trusted=/dev/null" -o "Dir::Etc::TrustedParts=/etc/apt/trusted.gpg.d"
  -o "Dir::State=$cache/state" -o "Dir::State::Lists=$cache/lists"
  -o "Dir::State::status=$cache/state/status" -o "Dir::Cache=$cache"
  -o "Dir::Cache::archives=$cache/archives" -o "Dir::Log=$cache"
  -o "Debug::NoLocking=1" -o "APT::Install-Recommends=0" -o "APT::Install-Suggests=0"
  -o "APT::Sandbox::User=root")

# Lists younger than a day are used as they are (NIMBARA_APT_REFRESH=1 refreshes them anyway).
if [ "${NIMBARA_APT_REFRESH:-0}" = 1 ] ||
  [ -z "$(find "$cache/lists" -maxdepth 1 -name '*_Packages*' -mmin -1440 -print -quit)" ]; then
  apt-get "${apt[@]}" -qq update
fi

# The packages and versions the sysroot is made of, in the order apt would unpack them.
mapfile -t plan < <(apt-get "${apt[@]}" -s install "${packages[@]}" |
  sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p' | sort)
if [ ${#plan[@]} -eq 0 ]; then
  echo "arm64-sysroot.sh: apt found nothing to download" >&2
  exit 1
fi
key=$(printf '%s\n' "${plan[@]}" | sha256sum | cut -d' ' -f1)
stamp=$sysroot/.nimbara-sysroot
if [ -f "$stamp" ] && [ "$(head -1 "$stamp")" = "$key" ]; then
  echo "arm64 sysroot $sysroot is up to date (${#plan[@]} packages)"
  exit 0
fi

apt-get "${apt[@]}" -qq -d -y install "${packages[@]}" >/dev/null

# Unpacked in place; the stamp is written last, so an interrupted run is done again.
if [ ! -d "$sysroot" ]; then
  mkdir -p "$sysroot" 2>/dev/null || $sudo mkdir -p "$sysroot"
fi
[ -w "$sysroot" ] || $sudo chown "$(id -u):$(id -g)" "$sysroot"
# Only a folder this script made (or an empty one) is emptied.
if [ ! -f "$stamp" ] && [ -n "$(find "$sysroot" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
  echo "arm64-sysroot.sh: $sysroot is not empty and was not made by this script" >&2
  exit 1
fi
find "$sysroot" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
for entry in "${plan[@]}"; do
  name=${entry%%=*}
  version=${entry#*=}
  deb=("$cache/archives/${name}_${version//:/%3a}_"*.deb)
  if [ ! -f "${deb[0]}" ]; then
    echo "arm64-sysroot.sh: $entry was not downloaded" >&2
    exit 1
  fi
  dpkg-deb -x "${deb[0]}" "$sysroot"
done

# Absolute links point into the host's file system: make them relative inside the sysroot.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  case $target in
  /*)
    rel=$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")
    ln -sfn "$rel" "$link"
    ;;
  esac
done < <(find "$sysroot" -type l -print0)

{
  echo "$key"
  printf '%s\n' "${plan[@]}"
} >"$stamp"
echo "arm64 sysroot $sysroot made from ${#plan[@]} packages"
