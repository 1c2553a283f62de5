#!/usr/bin/env python3
"""Joins the benchmark results in DIR into BENCHMARKS.md (on stdout)."""
import datetime
import json
import os
import platform
import re
import subprocess
import sys

res = sys.argv[1]


def sh(cmd):
    try:
        return subprocess.run(cmd, shell=True, capture_output=True, text=True,
                              timeout=20).stdout.strip()
    except Exception:
        return ""


def cpu_model():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def mem_gib():
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal"):
            return int(line.split()[1]) / (1024 * 1024)
    return 0


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def to_ns(b, key):
    mult = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b[key] * mult


def bench_rows(path):
    with open(path) as f:
        doc = json.load(f)
    return [b for b in doc["benchmarks"] if b.get("run_type", "iteration") == "iteration"]


out = []
p = out.append
p("# Benchmarks")
p("")
p("Produced by `bash tools/bench.sh` (Release build, servers on 127.0.0.1 only). "
  "Numbers are from one run on the machine below; rerun to compare.")
p("")
p("| machine | |")
p("|---|---|")
p(f"| date | {datetime.date.today().isoformat()} |")
p(f"| CPU | {cpu_model()}, {os.cpu_count()} logical CPUs |")
p(f"| memory | {mem_gib():.0f} GiB |")
p(f"| OS | {sh('. /etc/os-release && echo $PRETTY_NAME')}, kernel {platform.release()} |")
p(f"| compiler | {sh('c++ --version | head -1')} |")
p(f"| engine | libaria2 {sh('pkg-config --modversion libaria2')}; {sh('aria2c --version | head -1')} |")
servers = sh("nginx -v 2>&1") + "; " + " ".join(sh("curl --version").split()[:2])
p(f"| servers and peers | {servers} |")
p("")

p("## Host call cost (Google Benchmark)")
p("")
p("Wall time per call as one calling thread sees it; with 8 threads every thread "
  "calls at once, and calls/s is all threads together. *idle*: the engine runs with no download; *busy*: 4 "
  "downloads of the big file run (4 connections each, 32 MB/s each). `ksn_poll` "
  "reads a finished job when idle and a running job when busy; `ksn_add` queues "
  "an empty URI (the worker hands it over, the engine creates no download).")
p("")
p("| call | engine | threads | time per call | calls/s (all threads) |")
p("|---|---|---|---|---|")
for b in bench_rows(os.path.join(res, "calls.json")):
    m = re.match(r"BM_(\w+)/busy:(\d)/.*threads:(\d+)", b["name"])
    if not m:
        continue
    call, busy, threads = m.groups()
    p(f"| `ksn_{call}` | {'busy' if busy == '1' else 'idle'} | {threads} | "
      f"{fmt_time(int(threads) * 1e9 / b['items_per_second'])} | "
      f"{b['items_per_second'] / 1e6:.2f} M |")
p("")

p("## Per-step cost of a large job table (library code, stand-in engine)")
p("")
p("The worker's refresh walks every record after each engine step, and the "
  "download-event callback looks its download up among all records. Timed on the "
  "library's own code linked against the stand-in engine, so for unsettled records "
  "the stand-in's status lookup, not the engine's, is included.")
p("")
p("| measure | time |")
p("|---|---|")
mem_line = None
for b in bench_rows(os.path.join(res, "pass.json")):
    name = b["name"]
    m = re.match(r"BM_refresh_pass/settled:(\d+)/unsettled:(\d+)", name)
    if m:
        p(f"| one refresh pass, {int(m.group(1)):,} settled + {int(m.group(2)):,} "
          f"unsettled records | {fmt_time(to_ns(b, 'real_time'))} |")
        continue
    m = re.match(r"BM_download_event/settled:(\d+)", name)
    if m:
        p(f"| one download event, {int(m.group(1)):,} other records | "
          f"{fmt_time(to_ns(b, 'real_time'))} |")
        continue
    if name.startswith("BM_record_memory"):
        mem_line = b.get("bytes_per_record")
p("")
if mem_line is not None:
    p(f"A record in the job table alone: {mem_line:.0f} heap bytes.")
    p("")

p("## Whole downloads")
p("")
for name in ("host.md", "engine.md"):
    with open(os.path.join(res, name)) as f:
        p(f.read().rstrip())
    p("")
p("The library's add -> `Complete` time for one small file is the engine's pacing: "
  "a request queued while the worker is inside an idle engine step waits for that "
  "step to end (up to the idle step length above), and the engine then needs its "
  "own steps to connect, fetch and report completion, as the row *addUri -> "
  "complete, engine driven directly* shows.")
print("\n".join(out))
