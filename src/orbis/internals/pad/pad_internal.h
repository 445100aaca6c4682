/*
 * Lays out the structures the pad calls hand to the game, byte for byte, and provides the one way
 * they are written. A call builds a zeroed record on the host, fills in the fields it knows and
 * passes it to WriteRecord, which copies the whole of it to the guest pointer. The assertions tie
 * the sizes and offsets to the constants in pad.h, so a changed field fails the build and does not
 * shift what the game reads.
 */
#pragma once
// The guest records of the pad library (little-endian, every byte not named is zero) and the
// handle lookup its calls share.
#include <cstddef>
#include <cstring>

#include "orbis/common/types.h"
#include "orbis/internals/pad/pad.h"

namespace Input {
// Declared only, so that files using the records need not include the controller header.
class GameController;
}

namespace Libraries::Pad {

// The controller behind an open handle, or null.
Input::GameController* ControllerOfHandle(s32 handle);

// Reserved arrays fill each gap, so the compiler adds no padding and every copied byte has a
// defined value.
struct OrbisPadControllerInformation {
    f32 touch_pad_pixel_density;
    u16 touch_pad_width;
    u16 touch_pad_height;
    u8 stick_deadzone_left;
    u8 stick_deadzone_right;
    u8 connection_type;
    u8 connected_count;
    u8 connected;
    u8 reserved0[3];
    u32 device_class;
    u8 reserved1[8];
};
static_assert(sizeof(OrbisPadControllerInformation) == kControllerInformationSize);
static_assert(offsetof(OrbisPadControllerInformation, connected) == 12);
static_assert(offsetof(OrbisPadControllerInformation, device_class) == 16);

// The base record must stay first: the extended call passes this address on as a plain controller
// information record.
struct OrbisPadExtControllerInformation {
    OrbisPadControllerInformation base;
    u8 reserved[16];
};
static_assert(sizeof(OrbisPadExtControllerInformation) == kExtControllerInformationSize);

struct OrbisPadDeviceClassExtendedInformation {
    u32 device_class;
    u8 reserved[16];
};
static_assert(sizeof(OrbisPadDeviceClassExtendedInformation) == kDeviceClassExtendedInformationSize);

// The valueN fields are named after their byte offsets: value12 sits at byte 12. The reserved
// arrays keep the colour at byte 24.
struct OrbisPadInfo {
    u32 value0; // 1
    u32 reserved0;
    u32 value8; // 1
    u8 value12; // 1
    u8 value13; // 1
    u8 reserved1[10];
    u8 light_bar_r;
    u8 light_bar_g;
    u8 light_bar_b;
    u8 reserved2[125];
};
static_assert(sizeof(OrbisPadInfo) == kPadInfoSize);
static_assert(offsetof(OrbisPadInfo, light_bar_r) == 24);

// Eight bytes each, so the two touches in OrbisPadData cover bytes 60 to 75 and connected follows
// at 76.
struct OrbisPadTouch {
    u16 x;
    u16 y;
    u8 id;
    u8 reserved[3];
};

// One sample as the game reads it. The three bytes after connected bring timestamp to offset 80, a
// multiple of eight, without hidden padding.
struct OrbisPadData {
    u32 buttons;
    u8 left_stick_x, left_stick_y;
    u8 right_stick_x, right_stick_y;
    u8 l2, r2;
    u8 reserved0[2];
    f32 orientation[4];
    f32 acceleration[3];
    f32 angular_velocity[3];
    u8 touch_count;
    u8 reserved1[3];
    u32 touch_duration; // from firmware 3.50 on
    OrbisPadTouch touch[2];
    u8 connected;
    u8 reserved2[3];
    u64 timestamp;
    u8 extension_unit[16];
    u8 connected_count;
    u8 reserved3[2];
    // Neither record builder sets this or the data after it, so both stay zero.
    u8 device_unique_data_length;
    u8 device_unique_data[12];
};
// Reads of several samples step through the guest array by this size; a mismatch would misplace
// every record after the first.
static_assert(sizeof(OrbisPadData) == kPadDataSize);
static_assert(offsetof(OrbisPadData, orientation) == 12 && offsetof(OrbisPadData, acceleration) == 28);
static_assert(offsetof(OrbisPadData, angular_velocity) == 40 && offsetof(OrbisPadData, touch_count) == 52);
static_assert(offsetof(OrbisPadData, touch_duration) == 56 && offsetof(OrbisPadData, touch) == 60);
static_assert(offsetof(OrbisPadData, connected) == 76 && offsetof(OrbisPadData, timestamp) == 80);
static_assert(offsetof(OrbisPadData, connected_count) == 104);

// Copies a record built on the host into guest memory, whatever the guest pointer's alignment.
template <typename T>
void WriteRecord(void* guest, const T& record) {
    // T must be trivially copyable. The guest pointer is not checked here; callers test it for
    // null first.
    std::memcpy(guest, &record, sizeof(T));
}

} // namespace Libraries::Pad
