#pragma once
// The pictures the video decoder wrote into guest memory, so that the renderer can tell a guest
// range the decoder rewrites from one the game draws into. The decoder writes the table; the
// renderer reads it without a lock.
#include <array>
#include <atomic>

#include "orbis/common/types.h"

namespace Zeph {

// A slot whose plane 0 address is 0 is free; one is in use only once its serial is not 0.
struct VideoPictureSlot {
    std::atomic<u64> plane0{0};
    std::atomic<u64> plane1{0};
    std::atomic<u64> serial{0};
};
inline constexpr u32 kVideoPictureSlots = 32;
using VideoPictureTable = std::array<VideoPictureSlot, kVideoPictureSlots>;

// The process's table.
VideoPictureTable& VideoPictures();

// A decoded picture with its luma plane at `plane0` and chroma at `plane1`: the slot that holds
// `plane0`, else a free one, takes the next serial, which it returns. Nothing (0) when every slot
// holds another picture.
u64 RegisterVideoPicture(u64 plane0, u64 plane1);
// Empties the table (a new decoder starts).
void ForgetVideoPictures();

// The first slot in use whose plane 0 or plane 1 starts at `address`; null when none.
inline const VideoPictureSlot* FindVideoPicture(const VideoPictureTable& table, u64 address) {
    for (const VideoPictureSlot& slot : table) {
        const u64 plane0 = slot.plane0.load(std::memory_order_acquire);
        if (plane0 != 0 && (plane0 == address || slot.plane1.load(std::memory_order_acquire) == address)) {
            return &slot;
        }
    }
    return nullptr;
}
// The serial of the picture one of whose planes starts at `address`; 0 when none.
inline u64 VideoPictureSerial(const VideoPictureTable& table, u64 address) {
    const VideoPictureSlot* slot = FindVideoPicture(table, address);
    return slot != nullptr ? slot->serial.load(std::memory_order_acquire) : 0;
}
// The same in the process's table.
inline u64 SerialOf(u64 address) { return VideoPictureSerial(VideoPictures(), address); }

} // namespace Zeph
