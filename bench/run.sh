#!/bin/bash
# Runs every benchmark and prints one table of medians and ratios.
#
#   bench/run.sh BUILD_DIR [TREE_DIR]
#
# BUILD_DIR is a Release build of bench/CMakeLists.txt. TREE_DIR (default
# /tmp/vortan-bench-tree) holds the 20,000-file tree, generated once by
# make_tree.py. Peers (make, ninja, doit, rg) are timed where installed.
# RUNS sets the hyperfine runs per command (default 5); the chain and fan-out
# sizes come from CHAIN (40) and FANOUT (200).
set -euo pipefail

build=$(cd "$1" && pwd)
tree=${2:-/tmp/vortan-bench-tree}
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-5}
chain=${CHAIN:-40}
fanout=${FANOUT:-200}
vortan="$build/vortan/vortan"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
have() { command -v "$1" >/dev/null 2>&1; }

# hyperfine NAME DIR [--prepare CMD] -- "label=command"...; medians land in NAME.json.
timed() {
  local name=$1 dir=$2
  shift 2
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local commands=()
  for pair in "$@"; do commands+=(-n "${pair%%=*}" "${pair#*=}"); done
  echo "   $name" >&2
  (cd "$dir" && hyperfine --style none --runs "$runs" "${options[@]}" \
    --export-json "$work/$name.json" "${commands[@]}" >/dev/null)
}

echo "== Preparing workloads" >&2
python3 "$here/make_project.py" chain "$chain" "$work/chain"
python3 "$here/make_project.py" fanout "$fanout" "$work/fanout"
if [ ! -f "$tree/vortan.toml" ]; then
  python3 "$here/make_tree.py" "$tree"
fi

echo "== Whole-program runs (hyperfine, $runs runs each)" >&2
for shape in chain fanout; do
  if [ "$shape" = chain ]; then target="t$((chain - 1))"; else target="--tag fan"; fi
  peers=("vortan=$vortan run $target -w 2")
  have make && peers+=("make=make -s -j2 all")
  have ninja && peers+=("ninja=ninja -j2 all")
  have doit && peers+=("doit=doit -n 2 -f dodo.py")
  timed "$shape" "$work/$shape" --warmup 1 -- "${peers[@]}"
done

tasks="t0 t1 t2 t3 t4 t5 t6 t7 t8 t9"
first=("vortan=$vortan run $tasks")
noop=("vortan=$vortan run $tasks")
have make && first+=("make=make -s -r") && noop+=("make=make -s -r")
have doit && first+=("doit=doit -f dodo.py") && noop+=("doit=doit -f dodo.py")
clean="rm -rf .vortan .stamps .doit.db .doit.db.*"
timed tree_first "$tree" --prepare "$clean" -- "${first[@]}"
(cd "$tree" && $vortan run $tasks >/dev/null && { ! have make || make -s -r >/dev/null; } &&
  { ! have doit || doit -f dodo.py >/dev/null 2>&1; })
timed tree_noop "$tree" --warmup 2 -- "${noop[@]}"

walk=("vortan=$build/walk_files src")
have rg && walk+=("rg=rg --files src")
timed walk "$tree" -N --warmup 3 -- "${walk[@]}"

echo "== Micro-benchmarks (Google Benchmark, medians of 5 repetitions)" >&2
gbench=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true
        --benchmark_out_format=json)
"$build/fingerprint_bench" --tree="$tree" --benchmark_out="$work/gb_fingerprint.json" \
  --benchmark_out_format=json >/dev/null
"$build/graph_bench" "${gbench[@]}" --benchmark_out="$work/gb_graph.json" >/dev/null
"$build/micro_bench" "${gbench[@]}" --benchmark_out="$work/gb_micro.json" >/dev/null

python3 "$here/table.py" "$work" "$chain" "$fanout"
