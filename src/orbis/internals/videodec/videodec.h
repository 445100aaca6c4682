/*
 * Fixes the records and entry points that guest code uses to drive a decoder. One config record
 * goes to both the resource query and the creation call, and the control record then ties decode,
 * flush, reset and delete together. Decode and flush share the frame buffer and picture records;
 * only decode takes input.
 */
#pragma once
// The video decoder library: the game feeds H.264 access units and receives NV12 pictures in
// frame buffers of its own memory.
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::Videodec {

constexpr s32 ORBIS_VIDEODEC_ERROR_DECODE = static_cast<s32>(0x80C10000u);
constexpr s32 ORBIS_VIDEODEC_ERROR_HANDLE = static_cast<s32>(0x80C10003u);
constexpr s32 ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_SIZE = static_cast<s32>(0x80C1000Bu);

// No assert holds this layout, so a field inserted early would silently move the noted offsets:
// the width sits at 8 + 3 * 4 = 20, the height at 24.
struct OrbisVideodecConfigInfo {
    u64 thisSize;
    u32 codecType;
    u32 profile;
    u32 maxLevel;
    s32 maxFrameWidth;  // +20
    s32 maxFrameHeight; // +24
    s32 maxDpbFrameCount;
    u64 reserved;
};

// Six 8-byte fields and two 4-byte ones give 48 + 8 = 56 bytes with no hidden padding.
struct OrbisVideodecResourceInfo {
    u64 thisSize;
    u64 cpuMemorySize;
    u64 cpuMemory;
    u64 cpuGpuMemorySize;
    u64 cpuGpuMemory;
    u64 maxFrameBufferSize;
    u32 frameBufferAlignment;
    u32 reserved;
};
static_assert(sizeof(OrbisVideodecResourceInfo) == 56);

struct OrbisVideodecCtrl {
    u64 thisSize;
    u64 handle;
    u64 version;
};
static_assert(sizeof(OrbisVideodecCtrl) == 24);

struct OrbisVideodecInputData {
    u64 thisSize;
    u64 auData;
    u32 auSize;
    u32 reserved;
    u64 pts;
    u64 dts;
    u64 attachedData;
};
static_assert(sizeof(OrbisVideodecInputData) == 48);

struct OrbisVideodecFrameBuffer {
    u64 thisSize;
    u64 frameBuffer;
    u64 frameBufferSize;
};

struct OrbisVideodecPictureInfo {
    u64 thisSize;
    u32 isValid;      // +8
    u32 codecType;    // +12
    u32 frameWidth;   // +16
    u32 framePitch;   // +20
    u32 frameHeight;  // +24
    u32 isErrorPic;   // +28
    u64 pts;          // +32
    u64 attachedData; // +40
    // The byte arrays place the fields after them: 48 + 14 = 62 for the primaries, then 63 + 5 =
    // 68 for the crop. The last field ends at 84, but the 8-byte alignment rounds the record up to
    // 88.
    u8 reserved0[14];
    u8 colourPrimaries; // +62
    u8 reserved1[5];
    u32 cropLeft;   // +68
    u32 cropRight;  // +72
    u32 cropTop;    // +76
    u32 cropBottom; // +80
};
static_assert(offsetof(OrbisVideodecPictureInfo, colourPrimaries) == 62);
static_assert(offsetof(OrbisVideodecPictureInfo, cropBottom) == 80);

// What start-up hands the decoders: the frame threads each one runs, the processor seats' video
// decode figure. Until it is set a decoder runs the smallest pool, two.
struct VideodecConfig {
    u32 decode_threads = 0;
};
void Configure(const VideodecConfig& config);

s32 sceVideodecQueryResourceInfo(const OrbisVideodecConfigInfo* config, OrbisVideodecResourceInfo* info);
s32 sceVideodecCreateDecoder(const OrbisVideodecConfigInfo* config, const OrbisVideodecResourceInfo* info,
                             OrbisVideodecCtrl* ctrl);
s32 sceVideodecDecode(OrbisVideodecCtrl* ctrl, const OrbisVideodecInputData* input, OrbisVideodecFrameBuffer* frame,
                      OrbisVideodecPictureInfo* picture);
s32 sceVideodecFlush(OrbisVideodecCtrl* ctrl, OrbisVideodecFrameBuffer* frame, OrbisVideodecPictureInfo* picture);
s32 sceVideodecReset(OrbisVideodecCtrl* ctrl);
s32 sceVideodecDeleteDecoder(OrbisVideodecCtrl* ctrl);

std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::Videodec
