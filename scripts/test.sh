#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests; exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# --stress N: the CTest suite N times under load instead of the whole run (see stress below).
stress=0
if [ "${1:-}" = "--stress" ]; then
  if ! [[ "${2:-}" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/test.sh [--stress N]" >&2
    exit 2
  fi
  stress=$2
elif [ $# -gt 0 ]; then
  echo "usage: scripts/test.sh [--stress N]" >&2
  exit 2
fi
bash "$root/scripts/install-deps.sh"
# Outside data files (the overlay's fonts, the ATRAC9 tables, SMAA's): what cannot be fetched
# stops the run, which would otherwise test another program than the one run.sh builds.
bash "$root/scripts/fetch-outside-data.sh"
jobs=$(nproc)

# The tests run on the build type run.sh ships.
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPH_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
if [ "$stress" -gt 0 ]; then
  exec python3 "$root/scripts/stress.py" "$build" "$stress" "$((jobs * 2))"
fi
# Window and Vulkan tests get a virtual display; message boxes stay headless (SDL_VIDEODRIVER=dummy).
# -noreset: by default the server resets whenever its last client leaves, and a test connecting
# during that reset is refused, so parallel window tests would fail at random.
xvfb-run -a -s "-screen 0 1280x720x24 -noreset" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
# Each GoogleTest binary once more as a whole, its tests shuffled in one process: a test that
# passes only alone, or only after another, fails here (the seed is in the output).
xvfb-run -a -s "-screen 0 1280x720x24 -noreset" python3 - "$build" "$jobs" <<'PY'
import json, os, signal, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

build, jobs = sys.argv[1], int(sys.argv[2])
listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
binaries = {}
for test in json.loads(listing)["tests"]:
    command = test.get("command", [])
    if not any(arg.startswith("--gtest_filter=") for arg in command):
        continue
    whole = tuple(arg for arg in command if not arg.startswith("--gtest_"))
    binaries.setdefault(whole, {p["name"]: p["value"] for p in test.get("properties", [])})

def run(item):
    command, properties = item
    env = dict(os.environ)
    for entry in properties.get("ENVIRONMENT", []):
        name, _, value = entry.partition("=")
        env[name] = value
    # A session of its own, so that a hung run is ended with every process it started (a forked
    # child would keep the output pipes open).
    process = subprocess.Popen(list(command) + ["--gtest_shuffle"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True,
                               cwd=properties.get("WORKING_DIRECTORY", build))
    try:
        output, _ = process.communicate(timeout=1200)
        return command, process.returncode, output
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        return command, -1, output + "\ntimed out after 1200 s"

failed = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for command, code, output in pool.map(run, binaries.items()):
        name = os.path.basename(command[-1])
        if code == 0:
            print(f"whole and shuffled: {name} passed")
        else:
            failed += 1
            print(f"whole and shuffled: {name} FAILED ({code})\n{output[-20000:]}")
sys.exit(1 if failed else 0)
PY

# AddressSanitizer and UBSan over the tests that leave the guest address space alone.
asan="$root/build/sanitize"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPH_SANITIZE=ON -DZEPH_WERROR=ON >/dev/null
cmake --build "$asan" -j "$jobs"
ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 600

# Fuzz targets: a separate clang build with libFuzzer, each target run for a bounded time.
if [ -n "$(find "$root/fuzz" -name CMakeLists.txt 2>/dev/null)" ]; then
  fuzz="$root/build/fuzz"
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEPH_FUZZ=ON -DZEPH_WERROR=ON >/dev/null
  cmake --build "$fuzz" -j "$jobs" --target zeph_fuzz_all
  ctest --test-dir "$fuzz" --output-on-failure -j "$jobs" --timeout 300
fi
