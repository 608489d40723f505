#!/usr/bin/env bash
# Checks a built module's export and import tables:
#   scripts/cross/check-module.sh pe|elf MODULE [ALLOWED_LIBRARY...]
# Exports must be exactly c4d_main, g_maxon and g_CpuYieldDelegate; every imported library
# must be one of ALLOWED_LIBRARY (compared case-insensitively for PE).
set -euo pipefail
kind=$1
module=$2
shift 2
allowed=("$@")
expected=$'c4d_main\ng_CpuYieldDelegate\ng_maxon'

case "$kind" in
  pe)
    dump=$(x86_64-w64-mingw32-objdump -p "$module")
    exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF; next}
      on {on = 0}' <<<"$dump" | LC_ALL=C sort)
    imports=$(awk '/DLL Name:/ {print $NF}' <<<"$dump")
    # TimeDateStamp of the COFF header: 8 bytes past the PE signature at e_lfanew.
    lfanew=$(od -An -tu4 -j 60 -N 4 "$module" | tr -d ' ')
    stamp=$(od -An -tu4 -j $((lfanew + 8)) -N 4 "$module" | tr -d ' ')
    ;;
  elf)
    exports=$(readelf --dyn-syms -W "$module" |
      awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 != "" {print $8}' |
      sed 's/@.*//' | LC_ALL=C sort -u)
    imports=$(readelf -d -W "$module" | awk '/\(NEEDED\)/ {gsub(/[][]/, "", $NF); print $NF}')
    stamp=""
    ;;
  *)
    echo "check-module.sh: unknown kind $kind (pe or elf)" >&2
    exit 2
    ;;
esac

status=0
if [ "$exports" != "$expected" ]; then
  echo "check-module.sh: $module exports:" $exports "(expected:" $expected")" >&2
  status=1
fi
for lib in $imports; do
  ok=0
  for a in "${allowed[@]}"; do
    if [ "${lib,,}" = "${a,,}" ]; then ok=1; fi
  done
  if [ $ok -eq 0 ]; then
    echo "check-module.sh: $module imports $lib (allowed: ${allowed[*]})" >&2
    status=1
  fi
done
if [ -n "$stamp" ] && [ "$stamp" != "0" ]; then
  echo "check-module.sh: $module carries a link timestamp" >&2
  status=1
fi
if [ $status -eq 0 ]; then
  echo "$module: exports" $exports"; imports" $imports
fi
exit $status
