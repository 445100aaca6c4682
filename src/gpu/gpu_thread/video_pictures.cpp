/*
 * Keeps a table of picture buffers keyed by the address of their first plane, and stamps a slot
 * with a fresh serial at each registration, so a buffer registered again can be told from its
 * earlier content.
 */
#include "gpu/gpu_thread/video_pictures.h"

namespace Zeph::GpuThread {

namespace {
std::atomic<u64> g_serial{0};
}

VideoPictureTable& VideoPictures() {
    static VideoPictureTable table;
    return table;
}

void RegisterVideoPicture(u64 plane0, u64 plane1) {
    if (plane0 == 0) {
        return;
    }
    VideoPictureSlot* chosen = nullptr;
    for (VideoPictureSlot& slot : VideoPictures()) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's own
        // plane0.
        u64 expected = 0;
        // A slot that holds the buffer already, or a free one.
        if (slot.plane0.compare_exchange_strong(expected, plane0, std::memory_order_acq_rel) || expected == plane0) {
            chosen = &slot;
            break;
        }
    }
    // With no slot left, the picture goes unrecorded.
    if (chosen == nullptr) {
        return;
    }
    chosen->plane1.store(plane1, std::memory_order_release);
    chosen->serial.store(g_serial.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

void ForgetVideoPictures() {
    for (VideoPictureSlot& slot : VideoPictures()) {
        slot.serial.store(0, std::memory_order_release);
        slot.plane1.store(0, std::memory_order_relaxed);
        slot.plane0.store(0, std::memory_order_release);
    }
}

} // namespace Zeph::GpuThread
