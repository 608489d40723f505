#!/usr/bin/env bash
# Builds and checks the module (and, where it can run here, the host, the tests and
# nimbara-render) for another platform:
#   scripts/cross.sh windows   mingw-w64 into build-windows/, suite under Wine
#   scripts/cross.sh arm64     aarch64-linux-gnu into build-arm64/, suite under qemu
#   scripts/cross.sh macos     Zig's compiler and ld64.lld into build-macos/ (or clang against
#                              the macOS SDK NIMBARA_MACOS_SDK names)
# Each installs what it needs, checks the module's export and import tables and compares
# rendered looks with the native build bit for bit. Exit status 0 only when all passed.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  windows | arm64 | macos)
    platform=$1
    shift
    exec "scripts/cross/$platform.sh" "$@"
    ;;
  *)
    echo "usage: scripts/cross.sh windows|arm64|macos" >&2
    exit 2
    ;;
esac
