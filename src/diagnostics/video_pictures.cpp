/*
 * Keeps the fixed table of decoded pictures: registration claims a slot through its plane 0
 * address and publishes it with a fresh serial, and a reset frees the slots for a new decoder.
 */
#include "diagnostics/video_pictures.h"

namespace Zeph {

namespace {
std::atomic<u64> g_serial{0};
}

VideoPictureTable& VideoPictures() {
    static VideoPictureTable table;
    return table;
}

u64 RegisterVideoPicture(u64 plane0, u64 plane1) {
    if (plane0 == 0) {
        return 0;
    }
    VideoPictureSlot* chosen = nullptr;
    for (VideoPictureSlot& slot : VideoPictures()) {
        u64 expected = 0;
        // A slot that holds the buffer already, or a free one.
        if (slot.plane0.compare_exchange_strong(expected, plane0, std::memory_order_acq_rel) || expected == plane0) {
            chosen = &slot;
            break;
        }
    }
    if (chosen == nullptr) {
        return 0;
    }
    chosen->plane1.store(plane1, std::memory_order_release);
    const u64 serial = g_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    chosen->serial.store(serial, std::memory_order_release);
    return serial;
}

void ForgetVideoPictures() {
    for (VideoPictureSlot& slot : VideoPictures()) {
        // Plane 0 goes last: zero there frees the slot, so the other fields are already clear when
        // it can be claimed again.
        slot.serial.store(0, std::memory_order_release);
        slot.plane1.store(0, std::memory_order_relaxed);
        slot.plane0.store(0, std::memory_order_release);
    }
}

} // namespace Zeph
