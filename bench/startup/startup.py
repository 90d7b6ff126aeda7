#!/usr/bin/env python3
"""Start-up benchmark: spawn `kestrune serve`, complete the MCP handshake, list the
tools and close standard input; repeated. Prints the median wall time from spawn to
the tools/list answer, the median time to process exit, the median CPU time of the
process (less sensitive to the machine's load than wall time), its page faults (each
one costly in a virtual machine) and the peak RSS.

usage: bench/startup/startup.py [path/to/kestrune] [runs]
       bench/startup/startup.py --runs N binary [binary ...]
       bench/startup/startup.py --baseline [--runs N] [path/to/kestrune]

With several binaries the runs are interleaved (one run of each in turn), so that a
change in the machine's load weighs on every binary alike; use it to compare builds.
The shared libraries each binary maps at start are listed too.

--baseline measures kestrune against the floor of any process answering the same
script: the two answer lines are captured from kestrune once, embedded in
bench/startup/canned.c and compiled with the system cc -O2 (in a temporary directory),
then both programs run interleaved. It prints the ratio of the medians to the
tools/list answer (target: at most 2.5) and kestrune's peak RSS (target: under 10 MiB).
Measure a release-type build: scripts/build, then
       bench/startup/startup.py --baseline --runs 200 build/kestrune
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

messages = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
]
payload = b"".join(json.dumps(m).encode() + b"\n" for m in messages)
env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "NO_COLOR": "1",
       "RIVOZUD_HOST": "http://127.0.0.1:9/", "KESTRUNE_LOG": "warn"}


def one_run(binary):
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    devnull = os.open(os.devnull, os.O_WRONLY)
    start = time.perf_counter()
    pid = os.posix_spawn(binary, [binary, "serve"], env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, in_r, 0), (os.POSIX_SPAWN_DUP2, out_w, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2),
                                       (os.POSIX_SPAWN_CLOSE, in_w), (os.POSIX_SPAWN_CLOSE, out_r)])
    os.close(in_r)
    os.close(out_w)
    os.close(devnull)
    os.write(in_w, payload)  # the server reads the whole script as it goes
    buf = b""
    while buf.count(b"\n") < 2:
        chunk = os.read(out_r, 1 << 20)
        if not chunk:
            raise SystemExit(f"{binary} ended before answering tools/list")
        buf += chunk
    listed = time.perf_counter() - start
    answer = json.loads(buf.split(b"\n")[1])
    assert "tools" in answer["result"], answer
    # Peak resident set so far (wait4's ru_maxrss would include this Python parent,
    # since Linux carries it across exec).
    with open(f"/proc/{pid}/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    os.close(in_w)  # the client closes: the process should exit with status 0
    while os.read(out_r, 1 << 20):
        pass
    os.close(out_r)
    _, status, usage = os.wait4(pid, 0)
    exited = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{binary} exited with {status}")
    return listed, exited, hwm, usage.ru_utime + usage.ru_stime, usage.ru_minflt + usage.ru_majflt


def capture_answers(binary):
    """kestrune's initialize and tools/list answer lines, newline included."""
    out = subprocess.run([binary, "serve"], input=payload, env=env, capture_output=True, check=True).stdout
    lines = out.split(b"\n")
    if len(lines) < 3:
        raise SystemExit(f"{binary} did not answer initialize and tools/list")
    return lines[0] + b"\n", lines[1] + b"\n"


def c_literal(data):
    """The bytes as adjacent C string literals, one per macro line; octal escapes never
    absorb a following digit."""
    chunks = []
    for start in range(0, len(data), 2048):
        text = "".join(chr(b) if 0x20 <= b < 0x7f and b not in b'"\\?' else f"\\{b:03o}"
                       for b in data[start:start + 2048])
        chunks.append(f'"{text}"')
    return " \\\n  ".join(chunks) or '""'


def build_baseline(binary, workdir):
    initialize, tools_list = capture_answers(binary)
    header = os.path.join(workdir, "canned_answers.h")
    with open(header, "w") as f:
        # Macro lines, so each literal's pieces are joined by line continuations.
        f.write(f"#define CANNED_INITIALIZE \\\n  {c_literal(initialize)}\n")
        f.write(f"#define CANNED_TOOLS_LIST \\\n  {c_literal(tools_list)}\n")
    canned = os.path.join(workdir, "canned")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "canned.c")
    subprocess.run(["cc", "-O2", "-include", header, "-o", canned, source], check=True)
    out = subprocess.run([canned], input=payload, capture_output=True, check=True).stdout
    if out != initialize + tools_list:
        raise SystemExit("the baseline's answers differ from kestrune's")
    return canned


def needed_libraries(binary):
    try:
        out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "?"
    names = [line.split()[0] for line in out.splitlines() if line.strip()]
    return " ".join(n for n in names if not n.startswith("linux-vdso") and "ld-linux" not in n)


def report(binary, results):
    listed = statistics.median(r[0] for r in results) * 1000
    exited = statistics.median(r[1] for r in results) * 1000
    peak = max(r[2] for r in results)
    cpu = statistics.median(r[3] for r in results) * 1000
    faults = statistics.median(r[4] for r in results)
    print(binary)
    print(f"  runs: {len(results)}")
    print(f"  median to tools/list answer: {listed:.2f} ms")
    print(f"  median to process exit:      {exited:.2f} ms")
    print(f"  median CPU time (user+sys):  {cpu:.2f} ms")
    print(f"  median page faults:          {faults:.0f}")
    print(f"  peak RSS:                    {peak / 1024:.2f} MiB")
    print(f"  shared libraries:            {needed_libraries(binary)}")


def main(argv):
    runs = 50
    binaries = []
    baseline = argv[:1] == ["--baseline"]
    if baseline:
        argv = argv[1:]
    if argv[:1] == ["--runs"]:
        runs = int(argv[1])
        binaries = argv[2:]
    elif argv:
        binaries = argv[:1]
        if len(argv) > 1:
            runs = int(argv[1])
    if not binaries:
        binaries = [os.path.join(os.path.dirname(__file__), "../../build/kestrune")]
    workdir = None
    if baseline:
        binaries = binaries[:1]
        workdir = tempfile.mkdtemp(prefix="kestrune-startup-")
        binaries.append(build_baseline(binaries[0], workdir))
    try:
        results = {b: [] for b in binaries}
        for _ in range(runs):
            for b in binaries:
                results[b].append(one_run(b))
        for b in binaries:
            report(b, results[b])
        if baseline:
            ours, floor = (statistics.median(r[0] for r in results[b]) for b in binaries)
            print(f"ratio of medians to the tools/list answer (kestrune / C baseline): {ours / floor:.2f}"
                  f" (target <= 2.5)")
            print(f"kestrune peak RSS: {max(r[2] for r in results[binaries[0]]) / 1024:.2f} MiB (target < 10)")
            print(f"load average (1, 5, 15 min): {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
