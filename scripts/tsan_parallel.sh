#!/bin/sh
# Runs the parallel-recording tests under ThreadSanitizer. The frame test binary maps guest
# memory at fixed addresses, which the sanitizer's shadow memory may not share, so the planning
# walk, the block replay and the recorder hand-off are built instrumented into a binary of their
# own, linked against the rest of an existing test build (default build/test).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build/test"}
out="$build/tsan_parallel"
mkdir -p "$out"
flags="-fsanitize=thread -O1 -g -std=c++20 -DFMT_SHARED -DGTEST_HAS_PTHREAD=1 -I$root/tests -I$root/src -I$build/src/gpu/gcn/generated -isystem /usr/include/SDL2"
for f in tests/gpu/vulkan/frame/parallel_walk_test.cpp src/gpu/vulkan/frame/parallel_walk.cpp \
         src/gpu/vulkan/frame/blocks.cpp src/gpu/vulkan/frame/registers.cpp src/gpu/vulkan/frame/packets.cpp \
         src/gpu/vulkan/renderer/parallel.cpp; do
    c++ $flags -c "$root/$f" -o "$out/$(basename "$f").o"
done
cd "$build"
libs=$(ninja -t commands tests/gpu/vulkan/frame/gpu_frame_test | tail -1 |
       sed 's/.*-o tests\/gpu\/vulkan\/frame\/gpu_frame_test//; s/&&.*//')
# shellcheck disable=SC2086
c++ -fsanitize=thread -g "$out"/*.o -o "$out/parallel_tsan" $libs
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$out/parallel_tsan" --gtest_filter='ParallelWalk*' --gtest_repeat=20
