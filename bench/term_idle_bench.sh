#!/usr/bin/env bash
# Idle CPU of a program on the terminal layer: the demo (a focused input
# box, so its cursor blinks) runs in a detached tmux session for N seconds
# untouched; its user+system CPU time over that span, as a share of one core.
#
#   bench/term_idle_bench.sh [path/to/term_demo] [seconds]
set -euo pipefail

demo=${1:-build/internal/platform/term/term_demo}
secs=${2:-10}
[ -x "$demo" ] || { echo "no executable at $demo (build it first)" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is not installed" >&2; exit 1; }

sock="nimbo-idle-$$"
trap 'tmux -L "$sock" kill-server 2>/dev/null || true' EXIT
tmux -L "$sock" -f /dev/null new-session -d -s idle -x 120 -y 40 -- "$demo"
sleep 1
pid=$(tmux -L "$sock" display -p -t idle '#{pane_pid}')
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
start=$(date +%s.%N)
sleep "$secs"
t1=$(ticks)
end=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$start" -v e="$end" \
  'BEGIN { cpu = (b - a) / hz; wall = e - s;
           printf "idle: %.3f s CPU over %.1f s = %.3f %% of one core\n", cpu, wall, 100 * cpu / wall }'
