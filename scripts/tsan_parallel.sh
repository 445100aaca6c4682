#!/bin/sh
# Runs the parallel-recording tests under ThreadSanitizer. The frame test binary maps guest
# memory at fixed addresses, which the sanitizer's shadow memory may not share, so the planning
# walk, the block replay and the recorder hand-off are built instrumented into a binary of their
# own, linked against the rest of an existing test build (default build/test).
# Then the same for the renderer's seats on the device: the seat recorder, the draw link and the
# draw path's units the seats run at once (targets, gathering, pipelines, passes, hazards, the
# texture side's write lists and resync) are instrumented over the bridge test's link; lavapipe
# itself is not. REPEATS (default 10) sets how often the seats' tests run.
# Last, the capture rings of the debug probes.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build/test"}
repeats=${REPEATS:-10}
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

# The seats on the device: each unit is compiled as the test build compiles it, instrumented.
seats="$out/seats"
mkdir -p "$seats"
rm -f "$seats"/*.o
target=tests/gpu/gpu_thread/bridge/gpu_thread_bridge_test
commands=$(ninja -t commands "$target")
for f in tests/gpu/gpu_thread/bridge/seat_recorder_test.cpp src/gpu/gpu_thread/bridge/seat_recorder.cpp \
         src/gpu/gpu_thread/bridge/draw_link.cpp src/gpu/vulkan/frame/draw_state_path.cpp \
         src/gpu/vulkan/frame/draw_state.cpp src/gpu/vulkan/frame/passes.cpp src/gpu/vulkan/frame/queries.cpp \
         src/gpu/vulkan/frame/draw_call.cpp src/gpu/vulkan/frame/draw_tables.cpp src/gpu/vulkan/frame/blend.cpp \
         src/gpu/vulkan/frame/const_patches.cpp src/gpu/vulkan/frame/secondaries.cpp \
         src/gpu/vulkan/frame/blocks.cpp src/gpu/vulkan/frame/parallel_walk.cpp src/gpu/vulkan/frame/registers.cpp \
         src/gpu/vulkan/frame/packets.cpp src/gpu/vulkan/hazards/hazards.cpp src/gpu/vulkan/renderer/parallel.cpp \
         src/gpu/vulkan/stages/gather.cpp src/gpu/vulkan/stages/prepare.cpp src/gpu/vulkan/stages/resolve.cpp \
         src/gpu/vulkan/stages/read_noting.cpp src/gpu/vulkan/textures/targets.cpp \
         src/gpu/vulkan/textures/target_views.cpp src/gpu/vulkan/pipelines/draw_pipelines.cpp \
         src/gpu/gpu_thread/bridge/texture_link.cpp src/gpu/vulkan/textures/gpu_writes.cpp \
         src/gpu/vulkan/textures/resync.cpp src/gpu/vulkan/textures/texture_sync.cpp \
         src/gpu/vulkan/textures/binding.cpp; do
    compile=$(printf '%s\n' "$commands" | grep -- " -c $root/$f\$" | head -1)
    if [ -z "$compile" ]; then
        echo "tsan_parallel: no compile command for $f in $target" >&2
        exit 1
    fi
    name=$(printf '%s' "$f" | tr '/' '_')
    # shellcheck disable=SC2086
    eval "$(printf '%s' "$compile" | sed 's/ -O2 / -O1 -fsanitize=thread /; s/ -Werror / /; s/ -MD -MT [^ ]* -MF [^ ]* / /;
                                        s/ -o [^ ]* -c / -o '"$(printf '%s' "$seats/$name.o" | sed 's/[\/&]/\\&/g')"' -c /')"
done
link=$(printf '%s\n' "$commands" | tail -1 | sed 's/.*-o tests\/gpu\/gpu_thread\/bridge\/gpu_thread_bridge_test//; s/&&.*//')
# shellcheck disable=SC2086
c++ -fsanitize=thread -g "$seats"/*.o -o "$seats/seats_tsan" $link
# The driver clears and copies large mappings; checking those ranges would take the machine's memory.
TSAN_OPTIONS="halt_on_error=1 intercept_intrin=0 suppressions=$root/scripts/tsan_parallel.supp ${TSAN_OPTIONS:-}" xvfb-run -a -s "-screen 0 1280x720x24 -noreset" \
    "$seats/seats_tsan" --gtest_filter='SeatRecording*' --gtest_repeat="$repeats"

# The debug probes' capture rings: eight producers beside a draining reader. The ring is
# header-only, so its test builds on its own.
rings="$out/rings"
mkdir -p "$rings"
c++ $flags "$root/tests/game/patches/capture_ring_test.cpp" -o "$rings/rings_tsan" -lgtest -lgtest_main -pthread
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$rings/rings_tsan" --gtest_repeat=20
