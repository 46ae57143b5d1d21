#!/usr/bin/env python3
"""Prints the one table of bench/run.sh from the results it collected.

    table.py RESULTS_DIR CHAIN FANOUT [CACHED_CHAIN CACHED_FAN]

Whole-program rows are hyperfine medians; micro-benchmark rows are Google
Benchmark medians of repetitions. The last column divides vortan's median by
each peer's: below 1 is faster than the peer.
"""
import json
import os
import sys

results, chain, fanout = sys.argv[1], sys.argv[2], sys.argv[3]
cached_chain = sys.argv[4] if len(sys.argv) > 4 else "1000"
cached_fan = sys.argv[5] if len(sys.argv) > 5 else "10000"
PEERS = ["make", "ninja", "doit", "rg", "baseline", "previous"]


def load(name):
    path = os.path.join(results, name)
    return json.load(open(path)) if os.path.exists(path) else None


def hyperfine(name):
    data = load(name + ".json")
    if not data:
        return {}
    return {r["command"]: r["median"] * 1e9 for r in data["results"]}  # ns


def gbench(name):
    data = load(name)
    out = {}
    if not data:
        return out
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].split("/repeats:")[0]
            out[name] = b["real_time"] * scale[b.get("time_unit", "ns")]
    return out


def span(ns):
    if ns is None:
        return "-"
    for unit, size in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= size:
            return f"{ns / size:.2f} {unit}" if unit != "ms" else f"{ns / size:.1f} {unit}"
    return f"{ns:.0f} ns"


rows = []


def row(label, medians):
    vortan = medians.get("vortan")
    if vortan is None:
        return
    ratios = ", ".join(f"{vortan / medians[p]:.2f}x {p}" for p in PEERS if medians.get(p))
    rows.append([label, span(vortan)] + [span(medians.get(p)) for p in PEERS] + [ratios])


row(f"run: chain of {chain} tasks, -j2 (baseline: {chain} sh -c true in a row)", hyperfine("chain"))
row(f"run: fan-out of {fanout} tasks, -j2", hyperfine("fanout"))
# Goal: the chain's first run within 1.5x the fan's (its baseline), and
# both all-cached shapes within 3x make.
row(f"run: chain of {cached_chain} cacheable tasks, first, -j1 (baseline: the same as a fan)",
    hyperfine("cached_first"))
row(f"run: chain of {cached_chain} cacheable tasks, all cached, -j2", hyperfine("cached_chain"))
row(f"run: fan of {cached_fan} cacheable tasks, all cached, -j2", hyperfine("cached_fan"))
# The baseline of these two sleeps for the floor of the graph on two workers.
row("run: 8 checks before a 5-step chain, -j2 (floor 1.3 s)", hyperfine("unbalanced"))
row("run: ci graph, longest task listed last, -j2 (floor 2.0 s)", hyperfine("ci"))
# Against the best schedule whole tasks allow: its busiest worker's seven
# commands, started through sh one after another.
row("run: the same 8 checks and 5 steps, -j2 (best schedule, 1.4 s)", hyperfine("unbalanced_best"))
row("run: 10 tasks on 20k files, first", hyperfine("tree_first"))
row("run: 10 tasks over the same 20k files, first, -j2", hyperfine("tree_first_s"))
row("run: 10 tasks on 20k files, no-op, one package each", hyperfine("tree_noop_t"))
row("run: 10 tasks on 20k files, no-op, identical inputs", hyperfine("tree_noop_s"))
row("run: 10 tasks on 20k files, no-op, varied inputs", hyperfine("tree_noop_v"))
# "previous" is PREVIOUS_VORTAN, the binary before the Python environment key.
row("run: 10 tasks on 20k files, no-op, 300-distribution venv", hyperfine("tree_noop_venv"))
row("run: one file edited, then 10 tasks", hyperfine("tree_edit"))
row("run: one file edited, then 10 tasks over all 20k files", hyperfine("tree_edit_s"))
# Goals: the first run within 1.5x the one-thread hash floor; an edit within
# 1.2x ninja (one phony edge over the sources) in time and in memory.


def files(variable, default):
    count = int(os.environ.get(variable, default))
    return f"{count // 1000000}M" if count % 1000000 == 0 else f"{count // 1000}k"


big, mid = files("BIG_FILES", 1000000), files("MID_FILES", 200000)
row(f"run: 10 tasks over {big} files of 1 KiB, first, -j2 (baseline: one-thread walk+read+SHA-256)",
    hyperfine("large_first"))
row(f"run: 10 tasks over {big} files, no-op, -j2 (baseline: one-thread walk+stat)",
    hyperfine("large_stat"))
row(f"run: one file edited, then 10 tasks over {big} files, -j2", hyperfine("large_edit_big"))
row(f"run: one file edited, then 10 tasks over {mid} files, -j2", hyperfine("large_edit_mid"))
large_memory = load("memory_large.json")
if large_memory:
    kib = large_memory.get("ninja_kib")
    rows.append([f"peak memory: one file edited, 10 tasks over {big} files",
                 f"{large_memory['vortan_kib'] / 1024:.1f} MiB", "-",
                 f"{kib / 1024:.1f} MiB" if kib else "-"] + ["-"] * (len(PEERS) - 2)
                + [f"{large_memory['vortan_kib'] / kib:.2f}x ninja" if kib else ""])
row("start-up: --version", hyperfine("startup"))
row("start-up: tasks (50-task project)", hyperfine("tasks_list"))
row("start-up: tasks (the demo project)", hyperfine("tasks_demo"))
row("start-up: tasks with a 60,000-line .env", hyperfine("dotenv"))
# The baseline is the same run without --audit.
row("audit: Python start-up importing 5 packages, traced", hyperfine("audit"))
memory = load("memory.json")
if memory:
    rows.append(["peak memory: no-op, identical inputs", f"{memory['vortan_noop_kib'] / 1024:.1f} MiB"]
                + ["-"] * len(PEERS) + [""])
big = load("memory_big.json")
if big:
    rows.append(["peak memory: hashing one 2 GB input", f"{big['vortan_hash_2g_kib'] / 1024:.1f} MiB"]
                + ["-"] * len(PEERS) + [""])
row("walk: ignore-aware listing of src/", hyperfine("walk"))

fp = gbench("gb_fingerprint.json")
row("fingerprint: src/**/*.py, 20k files",
    {"vortan": fp.get("Fingerprint"), "baseline": fp.get("PlainBaseline")})
row("fingerprint: 10 packages, 2k files each", {"vortan": fp.get("FingerprintTenTasks")})
graph = gbench("gb_graph.json")
row("validate: 50,000-task chain", {"vortan": graph.get("BM_ValidateChain/50000")})
row("plan: 50,000-task chain", {"vortan": graph.get("BM_PlanChain/50000")})
row("validate: 40-layer lattice (3^40 paths)", {"vortan": graph.get("BM_ValidateLattice/40")})
row("plan: 40-layer lattice (3^40 paths)", {"vortan": graph.get("BM_PlanLattice/40")})
micro = gbench("gb_micro.json")
row("interpolate: one command, 8 references", {"vortan": micro.get("Interpolate")})
paths = 512  # sample paths per iteration in micro_bench.cc
if micro.get("GlobMatch"):
    row("glob: 5 patterns, per path", {"vortan": micro["GlobMatch"] / paths})
if micro.get("GitignoreMatch"):
    row("gitignore: 13 rules, per path", {"vortan": micro["GitignoreMatch"] / paths})
row("sign an entry of 100 outputs", {"vortan": micro.get("SignEntry")})
row("verify an entry of 100 outputs, 2 trusted keys", {"vortan": micro.get("VerifyEntry")})

# The baseline runs the task locally, with no remote configured.
row("remote: 2 s task restored from the remote", hyperfine("remote_hit"))
# The same blobs fetched by curl into the same layout are the baseline.
tree = hyperfine("remote_tree")
if tree:
    files = int(open(os.path.join(results, "remote_tree.files")).read())
    row(f"remote: {files:,}-file output tree restored (baseline: curl --parallel 2)",
        {"vortan": tree.get("vortan"), "baseline": tree.get("curl_parallel")})
    row("remote: the same tree (baseline: curl -K, one connection)",
        {"vortan": tree.get("vortan"), "baseline": tree.get("curl_k")})
transfer = load("transfer.json")
if transfer:
    mib = transfer["size_mib"]
    # The curl program moving the same file is the baseline.
    row(f"remote: upload of a {mib} MiB output (loopback)",
        {"vortan": transfer["upload_ns"], "baseline": transfer["curl_upload_ns"] or None})
    row("remote: download of it, SHA-256 checked",
        {"vortan": transfer["download_ns"], "baseline": transfer["curl_download_ns"] or None})
    for label, key in (("upload", "upload_kib"), ("download", "download_kib"),
                       ("client loaded, no transfer", "idle_kib")):
        rows.append([f"peak memory: {label}", f"{transfer[key] / 1024:.1f} MiB"]
                    + ["-"] * len(PEERS) + [""])

header = ["benchmark (median)", "vortan"] + PEERS + ["vortan / peer"]
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
print("  ".join(h.ljust(widths[i]) if i in (0, len(header) - 1) else h.rjust(widths[i])
                for i, h in enumerate(header)).rstrip())
for r in rows:
    print("  ".join(str(c).ljust(widths[i]) if i in (0, len(header) - 1) else str(c).rjust(widths[i])
                    for i, c in enumerate(r)).rstrip())
