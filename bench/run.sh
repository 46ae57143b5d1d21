#!/bin/bash
# Runs every benchmark and prints one table of medians and ratios.
#
#   bench/run.sh BUILD_DIR [TREE_DIR]
#
# BUILD_DIR is a Release build of bench/CMakeLists.txt. TREE_DIR (default
# /tmp/vortan-bench-tree) holds the 20,000-file tree, generated once by
# make_tree.py. Peers (make, ninja, doit, rg) are timed where installed.
# RUNS sets the hyperfine runs per command (default 5); BIG_FILES (1,000,000)
# and MID_FILES (200,000) the sizes of the large trees; the chain and fan-out
# sizes come from CHAIN (50) and FANOUT (200), those of the cacheable chain
# and fan from CACHED_CHAIN (1,000) and CACHED_FAN (10,000), the restored
# output tree's from TREE_FILES (100,000, TREE_RUNS runs). PREVIOUS_VORTAN names an
# earlier binary to time beside this one where a row says so.
set -euo pipefail

build=$(cd "$1" && pwd)
tree=${2:-/tmp/vortan-bench-tree}
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-5}
chain=${CHAIN:-50}
fanout=${FANOUT:-200}
cached_chain=${CACHED_CHAIN:-1000}
cached_fan=${CACHED_FAN:-10000}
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

# alternated NAME DIR PREPARE -- "label=command"...: RUNS rounds of one run
# of each command in turn (PREPARE before each), so that what else the
# machine does falls on every command alike; medians land in NAME.json.
alternated() {
  local name=$1 dir=$2 prepare=$3 round pair i
  shift 4
  echo "   $name (alternating)" >&2
  for round in $(seq "$runs"); do
    i=0
    for pair in "$@"; do
      (cd "$dir" && hyperfine --style none --runs 1 --prepare "$prepare" \
        --export-json "$work/$name.round-$round-$i.json" -n "${pair%%=*}" "${pair#*=}" >/dev/null)
      i=$((i + 1))
    done
  done
  python3 - "$work" "$name" <<'PY'
import glob, json, os, statistics, sys
work, name = sys.argv[1:3]
times = {}
for path in sorted(glob.glob(os.path.join(work, name + ".round-*.json"))):
    for result in json.load(open(path))["results"]:
        times.setdefault(result["command"], []).extend(result["times"])
results = [{"command": c, "median": statistics.median(t), "times": t} for c, t in times.items()]
json.dump({"results": results}, open(os.path.join(work, name + ".json"), "w"))
PY
}

echo "== Preparing workloads" >&2
python3 "$here/make_project.py" chain "$chain" "$work/chain"
python3 "$here/make_project.py" fanout "$fanout" "$work/fanout"
python3 "$here/make_project.py" unbalanced 0 "$work/unbalanced"
python3 "$here/make_project.py" ci 0 "$work/ci"
python3 "$here/make_project.py" cached-chain "$cached_chain" "$work/cached_chain"
python3 "$here/make_project.py" cached-fan "$cached_chain" "$work/cached_fan_same"
python3 "$here/make_project.py" cached-fan "$cached_fan" "$work/cached_fan"
# Regenerated when it predates the workloads of the identical (s*) and
# varied (v*) input sets.
if ! grep -qs '^\[tasks.v9\]' "$tree/vortan.toml"; then
  rm -rf "$tree"
  python3 "$here/make_tree.py" "$tree"
fi

echo "== Whole-program runs (hyperfine, $runs runs each)" >&2
for shape in chain fanout; do
  if [ "$shape" = chain ]; then target="t$((chain - 1))"; else target="--tag fan"; fi
  peers=("vortan=$vortan run $target -w 2")
  have make && peers+=("make=make -s -j2 all")
  have ninja && peers+=("ninja=ninja -j2 all")
  have doit && peers+=("doit=doit -n 2 -f dodo.py")
  if [ "$shape" = chain ]; then
    # make runs a command without shell syntax itself; every vortan task
    # starts through sh. The baseline is one shell starting the chain's
    # commands that way, one after another.
    peers+=("baseline=sh -c \"$(for i in $(seq "$chain"); do printf 'sh -c true; '; done)\"")
  fi
  timed "$shape" "$work/$shape" --warmup 1 -- "${peers[@]}"
done

# Cacheable tasks, three files of their own each. The first run of the chain
# against the first run of the same tasks as a fan (the "baseline" here),
# both from an empty cache and on one worker, so that the fan's second
# command at a time does not hide what each step of the chain costs; then
# both shapes all cached against make's and ninja's stamps over the same
# files.
timed cached_first "$work" \
  --prepare "rm -rf cached_chain/.vortan cached_fan_same/.vortan" -- \
  "vortan=$vortan -C cached_chain run t$((cached_chain - 1)) -w 1" \
  "baseline=$vortan -C cached_fan_same run --tag fan -w 1"
for shape in chain fan; do
  dir="$work/cached_$shape"
  if [ $shape = chain ]; then target="t$((cached_chain - 1))"; else target="--tag fan"; fi
  (cd "$dir" && $vortan run $target -w 2 >/dev/null && { ! have make || make -s -j2 all; } &&
     { ! have ninja || ninja -j2 all >/dev/null; })
  peers=("vortan=$vortan run $target -w 2")
  have make && peers+=("make=make -s -j2 all")
  have ninja && peers+=("ninja=ninja -j2 all")
  timed cached_$shape "$dir" --warmup 1 -- "${peers[@]}"
done

# Tasks that sleep, where the start order decides the wall time; the warm-up
# runs give vortan its history. The baseline sleeps for the floor:
# max(longest chain, total work / 2 workers).
for shape in unbalanced ci; do
  if [ "$shape" = unbalanced ]; then floor=1.3; else floor=2.0; fi
  peers=("vortan=$vortan run all -w 2" "baseline=sleep $floor")
  have make && peers+=("make=make -s -j2 all")
  have ninja && peers+=("ninja=ninja -j2 all")
  have doit && peers+=("doit=doit -n 2 -f dodo.py all")
  timed "$shape" "$work/$shape" --warmup 2 -- "${peers[@]}"
done

# No schedule of whole 200 ms tasks beats 1.4 s on two workers (seven of the
# thirteen share one worker), and every task starts through sh: this
# baseline is that worker's seven commands, run back to back by one shell.
seven=$(for i in 1 2 3 4 5 6 7; do printf "sh -c 'sleep 0.2'; "; done)
timed unbalanced_best "$work/unbalanced" --warmup 2 -- \
  "vortan=$vortan run all -w 2" "baseline=sh -c \"$seven\""

tasks="t0 t1 t2 t3 t4 t5 t6 t7 t8 t9"
first=("vortan=$vortan run $tasks")
have make && first+=("make=make -s -r t")
have ninja && first+=("ninja=ninja -j2 t")
have doit && first+=("doit=doit -f dodo.py")
clean="rm -rf .vortan .stamps .ninja_log .ninja_deps .doit.db .doit.db.*"
timed tree_first "$tree" --prepare "$clean" -- "${first[@]}"
# Ten tasks over the same 20,000 files, first run, two workers.
first_s=("vortan=$vortan run $(echo $tasks | sed "s/t/s/g") -w 2")
have make && first_s+=("make=make -s -r -j2 s")
have ninja && first_s+=("ninja=ninja -j2 s")
timed tree_first_s "$tree" --prepare "$clean" -- "${first_s[@]}"
(cd "$tree" && for group in t s v; do
   $vortan run $(echo $tasks | sed "s/t/$group/g") >/dev/null
   { ! have make || make -s -r $group >/dev/null; }
   { ! have ninja || ninja -j2 $group >/dev/null; }
 done && { ! have doit || doit -f dodo.py >/dev/null 2>&1; })
# No-op runs: one package per task, the same 20,000 files for every task,
# and ten different kinds of input list.
for group in t s v; do
  noop=("vortan=$vortan run $(echo $tasks | sed "s/t/$group/g")")
  have make && noop+=("make=make -s -r $group")
  have ninja && noop+=("ninja=ninja -j2 $group")
  [ $group = t ] && have doit && noop+=("doit=doit -f dodo.py")
  timed tree_noop_$group "$tree" --warmup 2 -- "${noop[@]}"
done
# The same no-op run with a venv of 300 distributions, whose interpreter,
# distributions and lockfiles every task keys on, beside the binary before
# that key (PREVIOUS_VORTAN, for instance a Release build of main), which
# reads none of it. The tree's .venv (ignored files only) becomes a venv for
# this row and goes back to what it was after. The warm-up runs let each
# binary rewrite the records the other left.
fake_venv() {
  rm -rf "$tree/.venv/bin" "$tree/.venv/pyvenv.cfg" "$tree/.venv/lib/python3.11"
  [ "$1" = remove ] && return
  python3 - "$tree/.venv" 300 <<'PY'
import os, shutil, sys
venv, count = sys.argv[1], int(sys.argv[2])
site = os.path.join(venv, "lib/python3.11/site-packages")
for i in range(count):
    os.makedirs(os.path.join(site, f"package_{i}-1.{i}.0.dist-info"))
    os.makedirs(os.path.join(site, f"package_{i}"))
os.makedirs(os.path.join(venv, "bin"))
python = os.path.realpath(shutil.which("python3") or "/usr/bin/python3")
if not os.path.isfile(python) or open(python, "rb").read(2) == b"#!":
    python = os.path.realpath("/usr/bin/python3")  # a real interpreter, not a shim
os.symlink(python, os.path.join(venv, "bin/python"))
with open(os.path.join(venv, "pyvenv.cfg"), "w") as f:
    f.write(f"home = {os.path.dirname(python)}\nversion = 3.11.7\n")
PY
}
fake_venv add
noop_venv=("vortan=$vortan run $tasks")
[ -n "${PREVIOUS_VORTAN:-}" ] && noop_venv+=("previous=$PREVIOUS_VORTAN run $tasks")
timed tree_noop_venv "$tree" --warmup 2 -- "${noop_venv[@]}"
fake_venv remove
# One file edited (a byte appended), then a run: one task runs, nine are
# cached.
edit="printf x >> src/pkg0/mod0/sub0/file0.py"
edited=("vortan=$vortan run $tasks")
have make && edited+=("make=make -s -r t")
have ninja && edited+=("ninja=ninja -j2 t")
timed tree_edit "$tree" --prepare "$edit" -- "${edited[@]}"
# The same edit under ten tasks that all read every file: all ten run, the
# edited file is read again, the other 19,999 are not.
edited_s=("vortan=$vortan run $(echo $tasks | sed "s/t/s/g") -w 2")
have make && edited_s+=("make=make -s -r -j2 s")
have ninja && edited_s+=("ninja=ninja -j2 s")
timed tree_edit_s "$tree" --prepare "$edit" -- "${edited_s[@]}"

# Large flat trees of 1 KiB files (BIG_FILES, default 1,000,000, and
# MID_FILES, 200,000; generated once under /tmp, again when the size
# changes), ten tasks over all of them against ninja with one phony edge
# over the sources. The first run of the big tree against the one-thread
# floors (walk_files --hash: walk, read and SHA-256 each file; --stat: walk
# and examine each), then one file edited, in time and in peak memory.
big_files=${BIG_FILES:-1000000}
mid_files=${MID_FILES:-200000}
large_tree() {
  local dir=/tmp/vortan-bench-files-$1
  if [ "$(cat "$dir/.tree-files" 2>/dev/null)" != "$1 1024" ]; then
    rm -rf "$dir"
    python3 "$here/make_tree.py" --files "$1" "$dir"
  fi
  echo "$dir"
}
big=$(large_tree "$big_files")
mid=$(large_tree "$mid_files")
large_tasks=$(echo $tasks | sed "s/t/s/g")
timed large_first "$big" --prepare "rm -rf .vortan" -- \
  "vortan=$vortan run $large_tasks -w 2" "baseline=$build/walk_files --hash src"
timed large_stat "$big" -- "vortan=$vortan run $large_tasks -w 2" \
  "baseline=$build/walk_files --stat src"
for size in big mid; do
  dir=${!size}
  (cd "$dir" && $vortan run $large_tasks -w 2 >/dev/null && { ! have ninja || ninja -j2 s >/dev/null; })
  edit_large=("vortan=$vortan run $large_tasks -w 2")
  have ninja && edit_large+=("ninja=ninja -j2 s")
  # Alternating: the rows compare vortan with ninja within one noisy run.
  alternated large_edit_$size "$dir" "printf x >> src/a00/b00/file0.py" -- "${edit_large[@]}"
done
# Peak memory of the same edit in the big tree, each program after its own
# edit.
(cd "$big" && python3 - "$vortan" $large_tasks > "$work/memory_large.json" <<'PY'
import json, os, shutil, subprocess, sys
def peak(command):
    with open("src/a00/b00/file0.py", "a") as f:
        f.write("x")
    pid = os.fork()
    if pid == 0:
        os.execvp("sh", ["sh", "-c", command + " >/dev/null"])
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_maxrss
out = {"vortan_kib": peak(" ".join(sys.argv[1:2] + ["run"] + sys.argv[2:] + ["-w", "2"]))}
if shutil.which("ninja"):
    out["ninja_kib"] = peak("ninja -j2 s")
print(json.dumps(out))
PY
)

# Start-up: --version, and listing the tasks of a small project.
timed startup "$work/chain" -N --warmup 5 -- "vortan=$vortan --version" "baseline=/bin/true"
timed tasks_list "$work/chain" -N --warmup 5 -- "vortan=$vortan tasks" "baseline=/bin/true"
timed tasks_demo "$here/../examples/demo" -N --warmup 5 -- "vortan=$vortan tasks" "baseline=/bin/true"

# The tracer's cost: a Python start-up importing a few packages, forced, one
# worker, under --audit against the same run untraced. Debian's interpreter,
# not a version manager's shim script (whose own processes would be traced).
mkdir -p "$work/audit"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
cat > "$work/audit/vortan.toml" <<TOML
[tasks.py]
cmd = "$python -c 'import email, json, http.client, argparse, logging'"
TOML
timed audit "$work/audit" --warmup 3 -- \
  "vortan=env XDG_CACHE_HOME=$work/cache $vortan run py --force -w 1 --audit" \
  "baseline=env XDG_CACHE_HOME=$work/cache $vortan run py --force -w 1"

# A .env of 60,000 lines, loaded before listing the tasks.
mkdir -p "$work/dotenv" && cp "$work/chain/vortan.toml" "$work/dotenv/"
python3 -c 'print("\n".join(f"KEY_{i}=value_{i} # note" for i in range(60000)))' > "$work/dotenv/.env"
timed dotenv "$work/dotenv" -N --warmup 2 -- "vortan=$vortan tasks"

# Peak memory (maximum resident set) of a no-op run over the 20,000 files.
(cd "$tree" && python3 - "$vortan" $(echo $tasks | sed "s/t/s/g") > "$work/memory.json" <<'PY'
import json, resource, subprocess, sys
subprocess.run([sys.argv[1], "run", *sys.argv[2:]], stdout=subprocess.DEVNULL, check=True)
print(json.dumps({"vortan_noop_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}))
PY
)

# Peak memory while hashing one 2 GB input (a sparse file: read in full, but
# no disk used), on the first run, when nothing is cached.
mkdir -p "$work/big"
printf '[tasks.big]\ncmd = "true"\ninputs = ["big.bin"]\n' > "$work/big/vortan.toml"
truncate -s 2G "$work/big/big.bin"
(cd "$work/big" && python3 - "$vortan" > "$work/memory_big.json" <<'PY'
import json, resource, subprocess, sys
subprocess.run([sys.argv[1], "run", "big"], stdout=subprocess.DEVNULL, check=True)
print(json.dumps({"vortan_hash_2g_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}))
PY
)
rm -f "$work/big/big.bin"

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

echo "== Remote cache: a 2 s task restored from nginx on loopback, against running it" >&2
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ -x "$nginx_bin" ]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx/root" "$work/remote_hit/src"
  cat > "$work/nginx/nginx.conf" <<NGINX
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$port;
    root $work/nginx/root;
    client_max_body_size 0;
    location / { dav_methods PUT; create_full_put_path on; }
  }
}
NGINX
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null; rm -rf "$work"' EXIT
  cat > "$work/remote_hit/vortan.toml" <<'TOML'
[tasks.slow]
cmd = "sleep 2 && head -c 1000000 /dev/urandom > out.bin"
inputs = ["src/"]
outputs = ["out.bin"]
TOML
  echo "print('hi')" > "$work/remote_hit/src/app.py"
  sleep 0.5
  (cd "$work/remote_hit" && VORTAN_REMOTE_CACHE=http://127.0.0.1:$port \
     VORTAN_REMOTE_CACHE_MODE=read-write $vortan run slow >/dev/null)
  # Both start without a local cache: one restores from the remote, the
  # other (no remote configured) runs the task.
  timed remote_hit "$work/remote_hit" --prepare "rm -rf .vortan out.bin" -- \
    "vortan=env VORTAN_REMOTE_CACHE=http://127.0.0.1:$port $vortan run slow" \
    "baseline=env VORTAN_REMOTE_CACHE= $vortan run slow"

  tree_files=${TREE_FILES:-100000}
  echo "== Remote cache: a $tree_files-file output tree restored from nginx, against curl" >&2
  # 200 directories of small files, each its own content; uploaded once by a
  # read-write run. curl fetches the same blobs into the same layout, from a
  # config file listing each URL and output (-K), on one connection and on
  # two at once (--parallel --parallel-max 2).
  mkdir -p "$work/remote_tree/src"
  echo "$tree_files" > "$work/remote_tree.files"
  echo "print('tree')" > "$work/remote_tree/src/app.py"
  cat > "$work/remote_tree/vortan.toml" <<TOML
[tasks.tree]
cmd = "seq -f 'out/d%03g' 0 199 | xargs mkdir -p && awk 'BEGIN { for (i = 0; i < $tree_files; i++) { f = sprintf(\\"out/d%03d/file-%06d.txt\\", i % 200, i); print i > f; close(f) } }'"
inputs = ["src/"]
outputs = ["out/"]
TOML
  (cd "$work/remote_tree" && VORTAN_REMOTE_CACHE=http://127.0.0.1:$port \
     VORTAN_REMOTE_CACHE_MODE=read-write $vortan run tree >/dev/null)
  (cd "$work/remote_tree" && find out -type f -print0 | xargs -0 sha256sum) |
    awk -v base="http://127.0.0.1:$port/cas/" \
      '{ print "url = \"" base $1 "\"\noutput = \"fetched/" $2 "\"" }' > "$work/tree_curl.cfg"
  (cd "$work/remote_tree" && hyperfine --style none --runs "${TREE_RUNS:-3}" \
    --prepare "rm -rf .vortan out fetched" --export-json "$work/remote_tree.json" \
    -n vortan "env VORTAN_REMOTE_CACHE=http://127.0.0.1:$port $vortan run tree" \
    -n curl_parallel "curl -sSf --create-dirs --parallel --parallel-max 2 -K $work/tree_curl.cfg" \
    -n curl_k "curl -sSf --create-dirs -K $work/tree_curl.cfg" >/dev/null)
fi

echo "== Remote cache: a ${TRANSFER_MIB:-200} MiB blob up and down (nginx on loopback)" >&2
if ! "$build/remote_transfer" "$work/transfer.json" "${TRANSFER_MIB:-200}" 3 2>"$work/transfer.log"; then
  echo "   skipped: $(tail -n 1 "$work/transfer.log")" >&2
fi

python3 "$here/table.py" "$work" "$chain" "$fanout" "$cached_chain" "$cached_fan"
