#pragma once
// The game's display port: display buffers, flip queue, flip and vblank status, and the kernel
// event queues that want flip and vblank events. Guest-facing calls return 0x8029xxxx codes.
#include <functional>
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::Kernel {
struct OrbisKernelEvent;
}

namespace Libraries::VideoOut {

constexpr s32 kErrorInvalidValue = static_cast<s32>(0x80290001);
constexpr s32 kErrorInvalidAddress = static_cast<s32>(0x80290002);
constexpr s32 kErrorInvalidPitch = static_cast<s32>(0x80290004);
constexpr s32 kErrorInvalidTilingMode = static_cast<s32>(0x80290007);
constexpr s32 kErrorInvalidAspectRatio = static_cast<s32>(0x80290008);
constexpr s32 kErrorResourceBusy = static_cast<s32>(0x80290009);
constexpr s32 kErrorInvalidIndex = static_cast<s32>(0x8029000A);
constexpr s32 kErrorInvalidHandle = static_cast<s32>(0x8029000B);
constexpr s32 kErrorInvalidEventQueue = static_cast<s32>(0x8029000C);
constexpr s32 kErrorInvalidEvent = static_cast<s32>(0x8029000D);
constexpr s32 kErrorNoEmptySlot = static_cast<s32>(0x8029000F);
constexpr s32 kErrorSlotOccupied = static_cast<s32>(0x80290010);
constexpr s32 kErrorFlipQueueFull = static_cast<s32>(0x80290012);

constexpr s32 kMainPortHandle = 1;
constexpr s32 kBufferSlots = 16;
constexpr s32 kAttributeGroups = 4;
// Flips accepted while this many are still pending are refused.
constexpr s32 kMaxPendingFlips = 17;
constexpr u64 kFlipEventId = 6, kVblankEventId = 7;

constexpr u32 kPixelFormatA8R8G8B8Srgb = 0x80000000;

struct OrbisVideoOutResolutionStatus {
    u32 fullWidth;
    u32 fullHeight;
    u32 paneWidth;
    u32 paneHeight;
    u64 refreshRate;
    float screenSizeInInch;
    u16 flags;
    u16 reserved0;
    u32 reserved1[3];
    u8 reserved2[4];
};
static_assert(sizeof(OrbisVideoOutResolutionStatus) == 48);

struct OrbisVideoOutBufferAttribute {
    u32 pixelFormat;
    u32 tilingMode;
    u32 aspectRatio;
    u32 width;
    u32 height;
    u32 pitchInPixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(OrbisVideoOutBufferAttribute) == 40);

struct OrbisVideoOutFlipStatus {
    u64 count;
    u64 processTime;
    u64 tsc;
    s64 flipArg;
    u64 submitTsc;
    u64 reserved0;
    s32 gcQueueNum;
    s32 flipPendingNum;
    s32 currentBuffer;
    u32 reserved1;
};
static_assert(sizeof(OrbisVideoOutFlipStatus) == 64);

struct OrbisVideoOutVblankStatus {
    u64 count;
    u64 processTime;
    u64 tsc;
    u8 reserved[16];
};
static_assert(sizeof(OrbisVideoOutVblankStatus) == 40);

// The mode record as far as this library reads or writes it; the platform's record is 32 bytes.
constexpr u32 kVideoOutModeSize = 32;
constexpr u32 kColorimetryOffset = 6;

// Only the gamma at offset 0 is read or written.
struct OrbisVideoOutColorSettings {
    float gamma;
};

// What the display side supplies. Every member may be null: then a flip completes at once, no
// correction is applied and frames carry no present id.
struct VideoOutHooks {
    // Hands one frame to the presenter; it runs `completion` exactly once, when the frame has
    // been presented or dropped (possibly before returning).
    void (*enqueue)(u64 address, bool srgb, u64 present_id, bool paced, std::function<void()> completion) = nullptr;
    // Takes (and resets) the display timing's phase correction, in ns.
    s64 (*take_vblank_correction)() = nullptr;
    // The frame the calling thread submits: its present id (0 = none) and whether its submission
    // was paced.
    void (*current_frame)(u64* present_id, bool* paced) = nullptr;
};

struct VideoOutConfig {
    u32 output_width = 1280;
    u32 output_height = 720;
    s32 frame_rate = 60;
    VideoOutHooks hooks;
};

// Builds the process-wide driver (replacing one that exists), which starts the vblank thread.
void CreateVideoOutDriver(const VideoOutConfig& config);
// Tears the process-wide driver down; the calls then answer as for a missing port.
void DestroyVideoOutDriver();

// The vblank tick period for a configured frame rate: 59.94 Hz scaled by rate / 60, rates below
// 31 counting as 30.
s64 VblankPeriodNs(s32 frame_rate);

// Vblank ticks and flips handed to the presenter since the last call (the GPU thread's statistics).
struct VideoOutCounters {
    u64 vblank_ticks;
    u64 flips;
};
VideoOutCounters TakeVideoOutCounters();

// The presentation gamma set by sceVideoOutAdjustColor, 1.0 at start.
float PresentationGamma();

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 sceVideoOutClose(s32 handle);
s32 sceVideoOutGetResolutionStatus(s32 handle, OrbisVideoOutResolutionStatus* status);
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const u64* addresses, s32 buffer_num,
                               const OrbisVideoOutBufferAttribute* attribute);
s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
void sceVideoOutSetBufferAttribute(OrbisVideoOutBufferAttribute* attribute, u32 pixel_format, u32 tiling_mode,
                                   u32 aspect_ratio, u32 width, u32 height, u32 pitch_in_pixel);
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const OrbisVideoOutBufferAttribute* attribute);
s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg);
s32 sceVideoOutGetFlipStatus(s32 handle, OrbisVideoOutFlipStatus* status);
s32 sceVideoOutGetVblankStatus(s32 handle, OrbisVideoOutVblankStatus* status);
s32 sceVideoOutIsFlipPending(s32 handle);
s32 sceVideoOutWaitVblank(s32 handle);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_address);
s32 sceVideoOutAddFlipEvent(s64 equeue, s32 handle, void* udata);
s32 sceVideoOutAddVblankEvent(s64 equeue, s32 handle, void* udata);
s32 sceVideoOutDeleteFlipEvent(s64 equeue, s32 handle);
s32 sceVideoOutDeleteVblankEvent(s64 equeue, s32 handle);
s32 sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* ev);
s32 sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* ev, u64* data);
s32 sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* ev);
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const void* mode, const void* options);
void sceVideoOutModeSetAny_(void* mode, u32 size);
s32 sceVideoOutAdjustColor(s32 handle, const OrbisVideoOutColorSettings* settings);
s32 sceVideoOutColorSettingsSetGamma(OrbisVideoOutColorSettings* settings, float gamma);
s32 sceVideoOutGetDeviceCapabilityInfo(s32 handle, u64* info);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

// The bodies, bound to the library's registration rows by name.
std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::VideoOut
