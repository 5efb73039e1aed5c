#!/usr/bin/env bash
# The session commands against stores of 0, 1, 1,000 and 10,000 copies of one
# session: mean wall time over a few warm runs and peak resident memory of
# one run, for `export <id>`, `session list` and `session list --format json`;
# and `nimbo run` up to its first model request (a scripted service on
# 127.0.0.1). Compare each row with the empty store's. Then one session of
# about 60 MB: `import`, `export` and `session list` of it.
#
#   bench/store_bench.sh [build dir] [runs]
set -euo pipefail

build=${1:-build}
runs=${2:-5}
nimbo=$build/bin/nimbo
writer=$build/bench/store_bench
for x in "$nimbo" "$writer"; do
  [ -x "$x" ] || { echo "no executable at $x (build it first)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Mean wall time per run in milliseconds.
wall_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000000))
}

peak_mib() { { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null || true; } | tail -1 | awk '{printf "%d", $1 / 1024}'; }

printf '%-28s %8s %8s %8s\n' "command" "store" "wall_ms" "peak_MiB"
for n in 0 1 1000 10000; do
  dir=$work/s$n
  mkdir -p "$dir" "$work/home$n"
  "$writer" --corpus "$dir" "$n"
  export HOME=$work/home$n NIMBO_CONFIG_CONTENT="{\"session_dir\": \"$dir\"}"
  id=$(printf '%08x' $((0x10000000 + n / 2)))
  "$nimbo" session list >/dev/null  # warm the page cache
  for cmd in "export $id" "session list" "session list --format json"; do
    # On the empty store the export fails at once ("session not found"),
    # which is the cost of opening the store and nothing else.
    # shellcheck disable=SC2086
    set -- "$nimbo" $cmd
    printf '%-28s %8s %8s %8s\n' "${cmd/$id/<id>}" "$n" "$(wall_ms "$@")" "$(peak_mib "$@")"
  done
  read -r ms mib < <("$writer" --run "$nimbo" "$dir" "$runs")
  printf '%-28s %8s %8s %8s\n' "run (to first request)" "$n" "$ms" "$mib"
done

# One large session: imported into an empty store (each run imports another
# copy, so that the listing below sees one), exported and listed.
dir=$work/big
mkdir -p "$dir" "$work/homebig"
"$writer" --big "$work/bigfile" 0badf00d
export HOME=$work/homebig NIMBO_CONFIG_CONTENT="{\"session_dir\": \"$dir\"}"
big=$work/bigfile/0badf00d.json
size=$(($(stat -c %s "$big") / 1048576))
printf '%-28s %8s %8s %8s\n' "import <60 MB file>" "${size}MB" "$(wall_ms "$nimbo" import "$big")" \
  "$(peak_mib "$nimbo" import "$big")"
rm -rf "$dir" && mkdir -p "$dir"
id=$("$nimbo" import "$big" | sed -n 's/^Imported session: \([0-9a-f]*\).*/\1/p')
for cmd in "export $id" "session list"; do
  # shellcheck disable=SC2086
  set -- "$nimbo" $cmd
  printf '%-28s %8s %8s %8s\n' "${cmd/$id/<id>} (60 MB)" "${size}MB" "$(wall_ms "$@")" "$(peak_mib "$@")"
done
