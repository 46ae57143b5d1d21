#!/bin/bash
# Fingerprint and no-op run figures on the generated tree.
#
#   bench/tree/run.sh BUILD_DIR [TREE_DIR]
#
# BUILD_DIR is a build of bench/CMakeLists.txt (fingerprint_bench, walk_files
# and vortan/vortan). TREE_DIR (default /tmp/vortan-bench-tree) is generated once by
# make_tree.py. Prints medians and the ratios the fingerprint is held to:
# one fingerprint against the plain baseline, the walk against `rg --files`,
# and a no-op run of the ten tasks against doit (file_dep) and make.
set -euo pipefail

build=$(cd "$1" && pwd)
tree=${2:-/tmp/vortan-bench-tree}
here=$(cd "$(dirname "$0")" && pwd)
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

if [ ! -f "$tree/vortan.toml" ]; then
  python3 "$here/make_tree.py" "$tree"
fi

echo "== Google Benchmark (medians over 5 repetitions)"
"$build/fingerprint_bench" --tree="$tree" --benchmark_format=json \
  --benchmark_out="$results/gbench.json" --benchmark_out_format=json >/dev/null

echo "== Walk against rg --files"
cd "$tree"
hyperfine -N --warmup 3 --runs 20 --export-json "$results/walk.json" \
  "$build/walk_files src" "rg --files src" >/dev/null

echo "== No-op second run of the ten tasks"
tasks="t0 t1 t2 t3 t4 t5 t6 t7 t8 t9"
"$build/vortan/vortan" run $tasks >/dev/null
doit -f dodo.py >/dev/null 2>&1
make -s -r >/dev/null
hyperfine -N --warmup 2 --runs 10 --export-json "$results/noop.json" \
  "$build/vortan/vortan run $tasks" "doit -f dodo.py" "make -s -r" >/dev/null

python3 - "$results" <<'PY'
import json, sys, os
results = sys.argv[1]
gb = json.load(open(os.path.join(results, "gbench.json")))
median = {b["run_name"].split("/")[0]: b["real_time"] for b in gb["benchmarks"] if b.get("aggregate_name") == "median"}
for name, ms in median.items():
    print(f"  {name:22s} {ms:9.2f} ms")
print(f"  fingerprint / baseline      = {median['Fingerprint'] / median['PlainBaseline']:.2f}x (goal <= 1.3x)")

def medians(path):
    data = json.load(open(os.path.join(results, path)))
    return [(r["command"], r["median"] * 1000) for r in data["results"]]

walk = medians("walk.json")
for command, ms in walk:
    print(f"  {command:40s} {ms:9.2f} ms")
print(f"  walk_files / rg --files     = {walk[0][1] / walk[1][1]:.2f}x (goal <= 1.5x)")

noop = medians("noop.json")
for command, ms in noop:
    short = command.split("/")[-1]
    print(f"  {short:40s} {ms:9.2f} ms")
print(f"  vortan / doit               = {noop[0][1] / noop[1][1]:.2f}x (goal < 1x)")
print(f"  vortan / make               = {noop[0][1] / noop[2][1]:.2f}x (reported)")
PY
