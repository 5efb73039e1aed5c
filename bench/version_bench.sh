#!/usr/bin/env bash
# Start-up cost of `nimbo version` against a C program that prints two lines:
# mean wall time over N runs, and peak resident memory of one run.
#
#   bench/version_bench.sh [path/to/nimbo] [runs]
set -euo pipefail

nimbo=${1:-build/bin/nimbo}
runs=${2:-500}
[ -x "$nimbo" ] || { echo "no executable at $nimbo (build it first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/two.c" <<'EOF'
#include <stdio.h>
int main(void) {
  printf("nimbo version 2.0.0 (dev)\n");
  printf("Built with GCC 12.2.0 linux/amd64\n");
  return 0;
}
EOF
cc -O2 -o "$work/two" "$work/two.c"

# Mean wall time per run in microseconds.
wall_us() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

# Peak resident set of one run in KiB (needs GNU time).
peak_kib() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1
  else
    echo "n/a"
  fi
}

"$nimbo" version >/dev/null  # warm the page cache
"$work/two" >/dev/null
n_wall=$(wall_us "$nimbo" version)
c_wall=$(wall_us "$work/two")
n_peak=$(peak_kib "$nimbo" version)
c_peak=$(peak_kib "$work/two")

printf '%-16s %12s %14s\n' "program" "wall (us)" "peak RSS (KiB)"
printf '%-16s %12s %14s\n' "nimbo version" "$n_wall" "$n_peak"
printf '%-16s %12s %14s\n' "C, two lines" "$c_wall" "$c_peak"
awk -v n="$n_wall" -v c="$c_wall" 'BEGIN { if (c > 0) printf "wall ratio: %.2fx\n", n / c }'
if [ "$n_peak" != "n/a" ]; then
  awk -v n="$n_peak" -v c="$c_peak" 'BEGIN { if (c > 0) printf "peak ratio: %.2fx\n", n / c }'
fi
