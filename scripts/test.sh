#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests; exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# Outside data files (the ATRAC9 tables); without them their targets are skipped.
bash "$root/scripts/fetch-outside-data.sh" || echo "test.sh: outside data not fetched" >&2
jobs=$(nproc)

build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPH_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
# Window and Vulkan tests get a virtual display; message boxes stay headless (SDL_VIDEODRIVER=dummy).
# -noreset: by default the server resets whenever its last client leaves, and a test connecting
# during that reset is refused, so parallel window tests would fail at random.
xvfb-run -a -s "-screen 0 1280x720x24 -noreset" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# AddressSanitizer and UBSan over the tests that leave the guest address space alone.
asan="$root/build/sanitize"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPH_SANITIZE=ON >/dev/null
cmake --build "$asan" -j "$jobs"
ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 600

# Fuzz targets: a separate clang build with libFuzzer, each target run for a bounded time.
if [ -n "$(find "$root/fuzz" -name CMakeLists.txt 2>/dev/null)" ]; then
  fuzz="$root/build/fuzz"
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEPH_FUZZ=ON >/dev/null
  cmake --build "$fuzz" -j "$jobs" --target zeph_fuzz_all
  ctest --test-dir "$fuzz" --output-on-failure -j "$jobs" --timeout 300
fi
