#!/usr/bin/env bash
# Builds static Windows x64 libraries (mingw-w64, posix threads) of everything the host, the
# command-line host, the studio and the tests need, from Debian's own source packages, into a prefix
# outside the repository. The prefix's path is the last line of stdout:
#   prefix=$(scripts/mingw-deps.sh | tail -1)
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#     -DNIMBARA_MINGW_PREFIX="$prefix" -DNIMBARA_BENCH=OFF
# Options: -j N   parallel jobs (default: NIMBARA_JOBS, else nproc)
# Environment: NIMBARA_MINGW_PREFIX  install here instead of the cache folder
#              XDG_CACHE_HOME        cache root (default ~/.cache); work files go to
#                                    $XDG_CACHE_HOME/nimbara/mingw-work
# The default prefix's name carries a key made of the source versions, the compiler's
# version and this script's hash; a prefix with a .complete stamp for the same key is reused.
set -euo pipefail

jobs=${NIMBARA_JOBS:-$(nproc)}
while getopts "j:h" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    h) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) sed -n '2,13s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "mingw-deps: -j wants a positive number, got '$jobs'" >&2; exit 2; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self="$here/$(basename "${BASH_SOURCE[0]}")"
toolchain="$here/../cmake/toolchains/mingw-w64-x86_64.cmake"
toolchain=$(cd "$(dirname "$toolchain")" && pwd)/$(basename "$toolchain")
triple=x86_64-w64-mingw32
sysroot=/usr/$triple
cache=${XDG_CACHE_HOME:-$HOME/.cache}/nimbara
work=$cache/mingw-work

# Flags from the environment would change the libraries without changing the key.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS

say() { echo "mingw-deps: $*" >&2; }
die() { say "$*"; exit 1; }

# --- Host packages -------------------------------------------------------------------------
# wine provides /usr/bin/wine, which the toolchain file runs the tests with.
"$here/deps.sh" cmake ninja-build dpkg-dev xz-utils gcc-mingw-w64-x86-64-posix \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgtest-dev libcli11-dev libtomlplusplus-dev \
  nlohmann-json3-dev python3 wine wine64
pkgver() { dpkg-query -W -f='${Version}' "$1"; }

# One run at a time per cache: the work folder and the apt lists are shared.
mkdir -p "$work"
exec 9>"$work/.lock"
flock 9

# --- A private apt configuration with the system's mirrors as deb-src ----------------------
# The system's sources stay untouched; lists, state and downloads live under $work/apt.
aptdir=$work/apt
mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial" \
  "$aptdir/state"
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
  done
  true
} >"$aptdir/sources.list"
rm -f "$aptdir/sources.list.d/"*.sources
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$aptdir/sources.list.d/$(basename "$f")"
done
apt_opts=(-o "Dir::Etc::SourceList=$aptdir/sources.list"
  -o "Dir::Etc::SourceParts=$aptdir/sources.list.d" -o "Dir::State=$aptdir/state"
  -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -o "Acquire::Languages=none"
  -o "APT::Sandbox::User=root")
if ! apt-get "${apt_opts[@]}" update -qq >"$work/apt-update.log" 2>&1; then
  # Offline: lists from an earlier run still name the versions.
  compgen -G "$aptdir/lists/*Sources*" >/dev/null || { cat "$work/apt-update.log" >&2; die "apt-get update of the source lists failed"; }
  say "apt-get update failed, using the source lists from an earlier run"
fi

# The newest version of a source package whose .dsc the mirror serves (a mirror may list a
# version in its index before, or after, it serves the files).
resolve() {
  local name=$1 best="" v uri
  local -a vers=()
  mapfile -t vers < <(apt-cache "${apt_opts[@]}" showsrc "$name" | sed -n 's/^Version: //p' | sort -u)
  [ ${#vers[@]} -gt 0 ] || die "no source package $name in the lists"
  # Newest first.
  local -a sorted=()
  for v in "${vers[@]}"; do
    local i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do i=$((i + 1)); done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  mkdir -p "$work/dsc"
  for v in "${sorted[@]}"; do
    uri=$(apt-get "${apt_opts[@]}" source --print-uris "$name=$v" 2>/dev/null |
      grep -o "'[^']*\.dsc'" | tr -d "'") || continue
    if /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "$uri" "$work/dsc/${name}.dsc" \
      >/dev/null 2>&1; then
      best=$v
      break
    fi
    say "$name $v is listed but not served, trying an older version"
  done
  [ -n "$best" ] || die "no version of source package $name could be fetched"
  echo "$best"
}

declare -A ver
for p in libpng1.6 imath openexr onetbb cpp-httplib; do ver[$p]=$(resolve "$p"); done
ver[zlib]=$(pkgver libz-mingw-w64-dev)
ver[googletest]=$(pkgver googletest)
ver[cli11]=$(pkgver libcli11-dev)
ver[tomlplusplus]=$(pkgver libtomlplusplus-dev)
ver[nlohmann-json]=$(pkgver nlohmann-json3-dev)

compiler=$($triple-g++-posix -dumpfullversion)
keytext=$(
  for p in zlib libpng1.6 imath openexr onetbb cpp-httplib googletest cli11 tomlplusplus \
    nlohmann-json; do
    echo "$p ${ver[$p]}"
  done
  echo "g++-mingw-w64-x86-64-posix $(pkgver g++-mingw-w64-x86-64-posix) ($compiler)"
  echo "mingw-w64-x86-64-dev $(pkgver mingw-w64-x86-64-dev)"
  echo "script $(sha256sum <"$self" | cut -c1-16)"
  echo "toolchain $(sha256sum <"$toolchain" | cut -c1-16)"
)
key=$(sha256sum <<<"$keytext" | cut -c1-16)
prefix=${NIMBARA_MINGW_PREFIX:-$cache/mingw-deps-$key}

if [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$keytext" ]; then
  say "up to date: $prefix"
  echo "$prefix"
  exit 0
fi

# An unfinished or outdated prefix is rebuilt from scratch, but only if this script made it.
if [ -e "$prefix" ] && [ -n "$(ls -A "$prefix")" ]; then
  [ -f "$prefix/.nimbara-mingw-deps" ] || die "$prefix exists and was not made by this script; remove it or pick another NIMBARA_MINGW_PREFIX"
  rm -rf "$prefix"
fi
mkdir -p "$prefix"
: >"$prefix/.nimbara-mingw-deps"

# --- Sources ----------------------------------------------------------------------------
src=$work/src
logs=$work/logs
rm -rf "$src" "$work/build"
mkdir -p "$src" "$logs"
start=$SECONDS
(
  cd "$src"
  apt-get "${apt_opts[@]}" source --download-only \
    libpng1.6="${ver[libpng1.6]}" imath="${ver[imath]}" openexr="${ver[openexr]}" \
    onetbb="${ver[onetbb]}" cpp-httplib="${ver[cpp-httplib]}"
  for dsc in *.dsc; do dpkg-source -x "$dsc"; done
) >"$logs/fetch.log" 2>&1 || { tail -n 30 "$logs/fetch.log" >&2; die "fetching the sources failed (log: $logs/fetch.log)"; }
say "fetched libpng1.6 ${ver[libpng1.6]}, imath ${ver[imath]}, openexr ${ver[openexr]}, onetbb ${ver[onetbb]}, cpp-httplib ${ver[cpp-httplib]} ($((SECONDS - start)) s)"
srcdir() { find "$src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1; }

# --- Builds -------------------------------------------------------------------------------
cmake_common=(-G Ninja -Wno-dev
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DNIMBARA_MINGW_PREFIX="$prefix"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
  -DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include")

# cmake_package NAME VERSION SOURCE-DIR CMAKE-ARGS...: configure, build and install, logged.
cmake_package() {
  local name=$1 version=$2 dir=$3 t0=$SECONDS
  shift 3
  local log=$logs/$name.log bdir=$work/build/$name
  if ! {
    cmake -S "$dir" -B "$bdir" "${cmake_common[@]}" "$@" &&
      cmake --build "$bdir" -j "$jobs" &&
      cmake --install "$bdir"
  } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "$name $version failed (log: $log)"
  fi
  say "$name $version built ($((SECONDS - t0)) s)"
}

cmake_package libpng "${ver[libpng1.6]}" "$(srcdir libpng1.6)" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
  -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON

cmake_package imath "${ver[imath]}" "$(srcdir imath)" \
  -DPYTHON=OFF -DDOCS=OFF -DIMATH_INSTALL_PKG_CONFIG=OFF -DIMATH_INSTALL_SYM_LINK=OFF

cmake_package openexr "${ver[openexr]}" "$(srcdir openexr)" \
  -DOPENEXR_BUILD_TOOLS=OFF -DOPENEXR_INSTALL_TOOLS=OFF -DOPENEXR_INSTALL_EXAMPLES=OFF \
  -DDOCS=OFF -DOPENEXR_INSTALL_PKG_CONFIG=OFF -DOPENEXR_FORCE_INTERNAL_IMATH=OFF \
  -DOPENEXR_FORCE_INTERNAL_ZLIB=OFF

cmake_package onetbb "${ver[onetbb]}" "$(srcdir onetbb)" \
  -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF \
  -DTBBMALLOC_PROXY_BUILD=OFF -DTBB4PY_BUILD=OFF -DTBB_ENABLE_IPO=OFF \
  -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON

# oneTBB's static config names Threads::Threads in its link interface without finding it.
tbbconfig=$prefix/lib/cmake/TBB/TBBConfig.cmake
printf '%s\n%s\n' "include(CMakeFindDependencyMacro)" "find_dependency(Threads)" |
  cat - "$tbbconfig" >"$tbbconfig.new"
mv "$tbbconfig.new" "$tbbconfig"

cmake_package googletest "${ver[googletest]}" /usr/src/googletest \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# cpp-httplib as Debian builds it: the single header split into a header that declares and
# one source file; one translation unit, no CMake run. Not with CPPHTTPLIB_USE_POLL as
# Debian's: for Windows the split header undefines its poll-to-WSAPoll macro before the
# source file uses it, and select() has no descriptor-value limit there.
httplib_package() {
  local dir out=$work/build/cpp-httplib log=$logs/cpp-httplib.log t0=$SECONDS
  dir=$(srcdir cpp-httplib)
  if ! {
    python3 "$dir/split.py" --out "$out" &&
      $triple-g++-posix -std=c++17 -O2 -DNDEBUG -I"$out" \
        -c "$out/httplib.cc" -o "$out/httplib.o" &&
      $triple-ar rcs "$out/libcpp-httplib.a" "$out/httplib.o" &&
      install -D -m 644 "$out/httplib.h" "$prefix/include/httplib.h" &&
      install -D -m 644 "$out/libcpp-httplib.a" "$prefix/lib/libcpp-httplib.a"
  } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "cpp-httplib ${ver[cpp-httplib]} failed (log: $log)"
  fi
  say "cpp-httplib ${ver[cpp-httplib]} built ($((SECONDS - t0)) s)"
}
httplib_package

# --- Header-only libraries: the system's headers, with package configs for the prefix ----
# header_package NAME TARGET VERSION DEFINES INCLUDE-DIR...: copy the headers, write a config.
header_package() {
  local name=$1 target=$2 version=$3 defines=$4
  shift 4
  local cdir=$prefix/lib/cmake/$name
  mkdir -p "$cdir" "$prefix/include"
  cp -r "$@" "$prefix/include/"
  cat >"$cdir/${name}Config.cmake" <<EOF
# Header-only $name $version, from the build host's package.
get_filename_component(_${name}_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET $target)
  add_library($target INTERFACE IMPORTED)
  set_target_properties($target PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${_${name}_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "$defines")
endif()
unset(_${name}_prefix)
EOF
  local upstream=${version#*:}
  upstream=${upstream%%[-+~]*}
  cat >"$work/version.cmake" <<EOF
include(CMakePackageConfigHelpers)
write_basic_package_version_file("$cdir/${name}ConfigVersion.cmake"
  VERSION "$upstream" COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
EOF
  cmake -P "$work/version.cmake" >&2
  say "$name $version installed (headers)"
}
header_package CLI11 CLI11::CLI11 "${ver[cli11]}" "" /usr/include/CLI
# Debian's toml++ is a compiled library; for Windows it is used header-only.
header_package tomlplusplus tomlplusplus::tomlplusplus "${ver[tomlplusplus]}" \
  "TOML_HEADER_ONLY=1" /usr/include/toml++
header_package nlohmann_json nlohmann_json::nlohmann_json "${ver[nlohmann-json]}" "" \
  /usr/include/nlohmann

rm -rf "$work/build" "$src"
printf '%s\n' "$keytext" >"$prefix/.complete"
say "done in $((SECONDS - start)) s: $prefix"
echo "$prefix"
