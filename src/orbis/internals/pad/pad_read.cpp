/*
 * Turns controller samples into the records the game reads. scePadRead takes samples out under the
 * controller's mutex, releases it, and then writes one of three forms: a disconnected record,
 * neutral records while an overlay has the input, or converted samples. scePadReadState is the
 * same read with a count of one and a different return value.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "input/controller.h"
#include "orbis/common/log.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/internals/pad/pad.h"
#include "orbis/internals/pad/pad_internal.h"

namespace Libraries::Pad {

namespace {

// Games built for firmware 3.50 and later read the touch duration.
constexpr u32 kTouchDurationFirmware = 0x3500001;

// Clamped before the cast, because converting a float outside the range of u8 is undefined.
u8 StickByte(f32 value) { return static_cast<u8>(std::clamp(std::round(value), 0.0f, 255.0f)); }

// The pad reports the stick's square of travel stretched along the diagonals: along an axis a
// value stays as it is, while the corner of the square and the 45-degree point of the circle
// both come out a little inside the corner.
void ReshapeStick(s32 x, s32 y, u8& out_x, u8& out_y) {
    // Maps 0 to 255 onto -1 to 1. The centre falls between 127 and 128.
    const f32 u = static_cast<f32>(x) / 127.5f - 1.0f;
    const f32 v = static_cast<f32>(y) / 127.5f - 1.0f;
    const f32 r = std::sqrt(u * u + v * v);
    const f32 m = std::max(std::abs(u), std::abs(v));
    // For the corner (255, 255), r is 1.414 and m / r is 0.707, so k is 0.828 and both bytes
    // become 233. The 45-degree point of the circle has r = 1 and k = 1.172, and also gives 233.
    // Along an axis m equals r, so k is 1.
    const f32 k = r > 0.0f ? 2.0f / ((1.0f + m / r) * std::max(1.0f, r)) : 1.0f;
    out_x = StickByte(127.5f * (1.0f + u * k));
    out_y = StickByte(127.5f * (1.0f + v * k));
}

void SetIdentityOrientation(OrbisPadData& record) {
    record.orientation[0] = record.orientation[1] = record.orientation[2] = 0.0f;
    record.orientation[3] = 1.0f;
}

// Sticks are centred, and triggers, motion and touches stay zero. Connection and timestamp come
// from the real sample, so the game still sees a live pad whose time moves on.
OrbisPadData NeutralRecord(const Input::PadState& sample) {
    OrbisPadData record{};
    record.buttons = 0x80000000u;
    record.left_stick_x = record.left_stick_y = record.right_stick_x = record.right_stick_y = 0x80;
    SetIdentityOrientation(record);
    record.connected = sample.connected;
    record.timestamp = sample.time;
    record.connected_count = sample.connected_count;
    return record;
}

void PutTouch(OrbisPadTouch& slot, const Input::TouchPoint& touch) {
    slot.x = touch.x;
    slot.y = touch.y;
    slot.id = touch.id;
}

OrbisPadData ConvertSample(const Input::PadState& s, bool touch_duration) {
    OrbisPadData record{};
    record.buttons = s.buttons;
    ReshapeStick(s.smoothed_axes[0], s.smoothed_axes[1], record.left_stick_x, record.left_stick_y);
    ReshapeStick(s.smoothed_axes[2], s.smoothed_axes[3], record.right_stick_x, record.right_stick_y);
    record.l2 = static_cast<u8>(s.smoothed_axes[4]);
    record.r2 = static_cast<u8>(s.smoothed_axes[5]);
    std::copy_n(s.orientation, 4, record.orientation);
    for (int i = 0; i < 3; ++i) {
        // Scaled in double precision and narrowed once at the end: an input of 10 becomes 0.98.
        record.acceleration[i] = static_cast<f32>(static_cast<f64>(s.acceleration[i]) * 0.098);
        record.angular_velocity[i] = s.angular_velocity[i];
    }
    record.touch_count = static_cast<u8>(s.touch[0].down + s.touch[1].down);
    // A lone second touch moves to the first slot, so a touch_count of 1 always refers to
    // touch[0]. Otherwise both points are copied in place, even when neither is down.
    if (!s.touch[0].down && s.touch[1].down) {
        PutTouch(record.touch[0], s.touch[1]);
    } else {
        PutTouch(record.touch[0], s.touch[0]);
        PutTouch(record.touch[1], s.touch[1]);
    }
    // Games built for older firmware find zero here.
    if (touch_duration) {
        record.touch_duration = static_cast<u32>(s.touch_time);
    }
    record.connected = s.connected;
    record.timestamp = s.time;
    record.connected_count = s.connected_count;
    return record;
}

bool OverlayHasInput() {
    // Either source is enough. Relaxed loads will do, since no other data is published through
    // these two values.
    return OverlayInputCaptureCount.load(std::memory_order_relaxed) != 0 ||
           (OverlayWantsInput.load(std::memory_order_relaxed) & 1) != 0;
}

} // namespace

s32 scePadRead(s32 handle, OrbisPadData* data, s32 count) {
    LOG_TRACE(Lib_Pad, "called");
    // The upper limit also protects the fixed array below, which holds kMaxReadCount samples.
    if (!data || count < 1 || count > kMaxReadCount) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    Input::GameController* c = ControllerOfHandle(handle);
    if (!c) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }

    std::array<Input::PadState, kMaxReadCount> samples;
    s32 n = 0;
    {
        std::scoped_lock lock{c->mutex};
        // A disconnected controller is answered from its current state too, whatever count was
        // asked for.
        if (!c->state.connected || count == 1) {
            // A single read always shows the current state, overrides included.
            samples[0] = c->GetState(Input::Now());
            n = 1;
        } else {
            // Takes buffered samples oldest first until the request is met or TakeOldest has none
            // to give.
            while (n < count && c->TakeOldest(samples[static_cast<std::size_t>(n)])) {
                ++n;
            }
        }
    }
    // Only a read of several samples gets here; the guest buffer is left untouched.
    if (n == 0) {
        return 0;
    }

    auto* out = reinterpret_cast<u8*>(data);
    // One record is written: zero except for the identity orientation, so connected reads 0.
    if (!samples[0].connected) {
        OrbisPadData record{};
        SetIdentityOrientation(record);
        WriteRecord(out, record);
        return 1;
    }
    // Checked after the samples were taken, so buffered input read while the overlay is up is used
    // up and does not reach the game later.
    if (OverlayHasInput()) {
        for (s32 i = 0; i < n; ++i) {
            WriteRecord(out + kPadDataSize * static_cast<std::size_t>(i), NeutralRecord(samples[static_cast<std::size_t>(i)]));
        }
        return n;
    }
    const bool touch_duration = ElfInfo::Instance().FirmwareVer() >= kTouchDurationFirmware;
    for (s32 i = 0; i < n; ++i) {
        WriteRecord(out + kPadDataSize * static_cast<std::size_t>(i),
                    ConvertSample(samples[static_cast<std::size_t>(i)], touch_duration));
    }
    return n;
}

s32 scePadReadState(s32 handle, OrbisPadData* data) {
    LOG_TRACE(Lib_Pad, "handle: {}", handle);
    const s32 result = scePadRead(handle, data, 1);
    // scePadRead returns the number of records, here 1; this call reports success as 0 and passes
    // errors through.
    return result < 0 ? result : 0;
}

} // namespace Libraries::Pad
