#!/bin/sh
# Times `vortan run` against make -j2 and ninja -j2 on the same synthetic
# workloads and prints the medians and the per-task cost of each runner.
#
#   bench/run/run.sh [path/to/vortan] [chain length] [fan-out width]
#
# A chain of trivial tasks measures the cost each task adds on the critical
# path; a fan-out on two workers measures how well independent tasks overlap.
# vortan waits for each command in 50 ms polling steps, so its per-task figure
# is also shown with that step taken off.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
vortan=$(realpath "${1:-$here/../../build/vortan}")
chain=${2:-40}
fanout=${3:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_project.py" chain "$chain" "$work/chain"
python3 "$here/make_project.py" fanout "$fanout" "$work/fanout"

time_workload() {  # name, directory, task count, vortan arguments...
  name=$1 dir=$2 count=$3
  shift 3
  (cd "$dir" && hyperfine --style none --warmup 1 --runs "${RUNS:-5}" \
    --export-json "$work/$name.json" \
    -n vortan "$vortan run $* -w 2" \
    -n make "make -s -j2 all" \
    -n ninja "ninja -j2 all" >/dev/null)
  python3 - "$work/$name.json" "$name" "$count" <<'PY'
import json, statistics, sys
path, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
results = {r["command"]: statistics.median(r["times"]) for r in json.load(open(path))["results"]}
print(f"{name} ({count} tasks, 2 workers): median wall time")
for runner, seconds in results.items():
    print(f"  {runner:7} {seconds * 1000:9.1f} ms   {seconds * 1000 / count:7.2f} ms/task")
make = results["make"] / count
if name.startswith("chain"):
    beyond = results["vortan"] / count - 0.050
    print(f"  vortan per task beyond the 50 ms poll: {beyond * 1000:.2f} ms "
          f"= {beyond / make:.1f}x make's per-task cost")
else:
    ideal = count / 2 * 0.050
    extra = results["vortan"] - ideal
    print(f"  vortan vs {count}/2 x 50 ms = {ideal * 1000:.0f} ms: {extra * 1000:+.1f} ms "
          f"({extra / count * 1000:.2f} ms/task = {extra / count / make:.1f}x make's per-task cost)")
PY
}

time_workload chain "$work/chain" "$chain" "t$((chain - 1))"
time_workload fanout "$work/fanout" "$fanout" --tag fan
