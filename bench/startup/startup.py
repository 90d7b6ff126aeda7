#!/usr/bin/env python3
"""Start-up benchmark: spawn `kestrune serve`, complete the MCP handshake, list the
tools and close standard input; repeated. Prints the median wall time from spawn to
the tools/list answer, the median time to process exit, and the peak RSS.

usage: bench/startup/startup.py [path/to/kestrune] [runs]
"""
import json
import os
import statistics
import sys
import time

binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build/kestrune")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50

messages = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
]
payload = b"".join(json.dumps(m).encode() + b"\n" for m in messages)
env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "NO_COLOR": "1",
       "RIVOZUD_HOST": "http://127.0.0.1:9/", "KESTRUNE_LOG": "warn"}


def one_run():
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
            raise SystemExit("kestrune ended before answering tools/list")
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
    _, status = os.waitpid(pid, 0)
    exited = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"kestrune exited with {status}")
    return listed, exited, hwm  # KiB


results = [one_run() for _ in range(runs)]
listed = statistics.median(r[0] for r in results) * 1000
exited = statistics.median(r[1] for r in results) * 1000
peak = max(r[2] for r in results)
print(f"runs: {runs}")
print(f"median to tools/list answer: {listed:.2f} ms")
print(f"median to process exit:      {exited:.2f} ms")
print(f"peak RSS:                    {peak / 1024:.2f} MiB")
