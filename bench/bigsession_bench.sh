#!/usr/bin/env bash
# One session of about 120 MB: `import` of its file into a store of 1,000
# ordinary sessions, `export` of it, `import` of what the export wrote (its
# final newline with it) and `session list` of that store, each run once
# under /usr/bin/time -v (wall time and peak resident memory), and
# `session list` of the same store without it. Prints each figure, the
# goal it is held against (0.5 s and 64 MB each; the listing within 1.2x of
# the store without the big session) and the ratios.
#
#   bench/bigsession_bench.sh [build dir] [MB]
set -euo pipefail

build=${1:-build}
mb=${2:-120}
nimbo=$build/bin/nimbo
writer=$build/bench/store_bench
for x in "$nimbo" "$writer"; do
  [ -x "$x" ] || { echo "no executable at $x (build it first)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir=$work/sessions
mkdir -p "$dir" "$work/home"
"$writer" --corpus "$dir" 1000
"$writer" --big "$work/file" 0badf00d "$mb"
big=$work/file/0badf00d.json
export HOME=$work/home NIMBO_CONFIG_CONTENT="{\"session_dir\": \"$dir\"}"

# "<seconds> <MiB>" of one run of the command, its output to $work/out:
# the wall time by the clock around it (time's own has steps of 10 ms),
# the peak from time -v.
measure() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>/dev/null || {
    echo "failed: $*" >&2
    exit 1
  }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) '/Maximum resident set size/ { rss = $NF / 1024 }
       END { printf "%.3f %.1f\n", ns / 1e9, rss }' "$work/time"
}

# The page cache warmed for every file, as a user's second command finds it.
cat "$big" "$dir"/*.json >/dev/null
"$nimbo" session list >/dev/null
read -r list0_s list0_mb < <(measure "$nimbo" session list)
read -r imp_s imp_mb < <(measure "$nimbo" import "$big")
id=$(sed -n 's/^Imported session: \([0-9a-f]*\).*/\1/p' "$work/out")
[ -n "$id" ] || { echo "import gave no identifier" >&2; exit 1; }
# The listing after an import keeps the big file's message count in the
# session index, once the file's change time lies the index's margin (a
# tenth of a second) behind: the next one reads only its head.
sleep 0.5
"$nimbo" session list >/dev/null
read -r list_s list_mb < <(measure "$nimbo" session list)
read -r exp_s exp_mb < <(measure "$nimbo" export "$id")
cmp -s <(head -c "$(stat -c %s "$dir/$id.json")" "$work/out") "$dir/$id.json" ||
  { echo "the export differs from the stored file" >&2; exit 1; }
mv "$work/out" "$work/export.json"
read -r again_s again_mb < <(measure "$nimbo" import "$work/export.json")

size=$(($(stat -c %s "$big") / 1048576))
printf '%-34s %8s %8s %10s %10s\n' "command (${size} MB session)" "wall_s" "peak_MB" "wall/0.5s" "peak/64MB"
row() { printf '%-34s %8s %8s %10.2f %10.2f\n' "$1" "$2" "$3" "$(echo "$2 / 0.5" | bc -l)" "$(echo "$3 / 64" | bc -l)"; }
row "import <file>" "$imp_s" "$imp_mb"
row "export <id>" "$exp_s" "$exp_mb"
row "import <what export wrote>" "$again_s" "$again_mb"
row "session list (1,000 + big)" "$list_s" "$list_mb"
row "session list (1,000)" "$list0_s" "$list0_mb"
printf 'session list with / without it: wall %.2fx (goal 1.2x), peak %.2fx\n' \
  "$(echo "$list_s / $list0_s" | bc -l)" "$(echo "$list_mb / $list0_mb" | bc -l)"
