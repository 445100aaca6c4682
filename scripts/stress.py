#!/usr/bin/env python3
"""Runs the built CTest suite ROUNDS times, each beside a second CTest run of the same build.

Usage: stress.py BUILD ROUNDS JOBS. Each round starts two CTest runs at once, each with JOBS
parallel tests under an Xvfb server of its own, and prints every test that failed in either with
the round it failed in. Exits 1 when any test failed.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

XVFB = ["xvfb-run", "-a", "-s", "-screen 0 1280x720x24 -noreset"]
FAILED = re.compile(r"^\s*\d+ - (\S+) \((.+)\)\s*$")


def start(build, jobs, log):
    # Each run keeps its own output log; the failure list is read from it, since the two runs
    # share the build folder's Testing/ records.
    command = XVFB + ["ctest", "--test-dir", build, "--output-on-failure", "-j", str(jobs),
                      "--timeout", "600"]
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def failures(path):
    names, in_list = [], False
    with open(path, errors="replace") as log:
        for line in log:
            if line.startswith("The following tests FAILED:"):
                in_list = True
            elif in_list:
                match = FAILED.match(line)
                if match:
                    names.append(f"{match.group(1)} ({match.group(2)})")
    return names


def main():
    build, rounds, jobs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    logs = tempfile.mkdtemp(prefix="zeph-stress-")
    print(f"stress: {rounds} rounds of two CTest runs at -j {jobs}; logs in {logs}", flush=True)
    started, failed = time.monotonic(), []
    for number in range(1, rounds + 1):
        round_start = time.monotonic()
        runs = []
        for side in ("main", "second"):
            path = os.path.join(logs, f"round-{number}-{side}.log")
            log = open(path, "w")
            runs.append((side, path, log, start(build, jobs, log)))
        for side, path, log, process in runs:
            code = process.wait()
            log.close()
            names = failures(path)
            if code != 0 and not names:
                names = [f"(ctest exited {code}; see {path})"]
            for name in names:
                failed.append((number, side, name))
                print(f"stress: round {number} ({side} run): FAILED {name}", flush=True)
        print(f"stress: round {number} done in {time.monotonic() - round_start:.0f} s", flush=True)
    total = time.monotonic() - started
    if failed:
        print(f"stress: {len(failed)} failures in {rounds} rounds ({total:.0f} s):")
        for number, side, name in failed:
            print(f"  round {number} ({side} run): {name}")
        return 1
    print(f"stress: all {rounds} rounds passed ({total:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
