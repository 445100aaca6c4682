#!/usr/bin/env bash
# Installs what is missing, builds the runtime (Release) and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# The overlay's fonts, the ATRAC9 tables and SMAA's files the program is built with: what cannot
# be fetched stops the run.
bash "$root/scripts/fetch-outside-data.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPH_TESTS=OFF -DZEPH_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zeph
exec "$build/bin/zeph" "$@"
