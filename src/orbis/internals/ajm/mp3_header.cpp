// One MPEG audio frame header and the gapless records of a stream's first frame. Everything here
// reads game data, so every read is bounded by the frame and the stream.
#include <algorithm>
#include <cstring>

#include "orbis/common/log.h"
#include "orbis/internals/ajm/ajm_error.h"
#include "orbis/internals/ajm/mp3_decoder.h"

namespace Libraries::Ajm {

namespace {

enum Version : u32 { kMpeg25 = 0, kReserved = 1, kMpeg2 = 2, kMpeg1 = 3 };

// [version][sample-rate index], 0 for invalid.
constexpr u32 kSampleRates[4][4] = {
    {11025, 12000, 8000, 0},
    {0, 0, 0, 0},
    {22050, 24000, 16000, 0},
    {44100, 48000, 32000, 0},
};
// [version][bit-rate index] in kbit/s, 0 for invalid.
constexpr u32 kBitRates[4][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0},
    {0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};

u32 BigEndian32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]); }
u32 BigEndian16(const u8* p) { return (u32(p[0]) << 8) | u32(p[1]); }

// Bits read most significant first from `base`; bytes at or past `end` read as 0.
u32 ReadBits(const u8* base, const u8* end, u32 bit, u32 count) {
    u32 value = 0;
    for (u32 i = 0; i < count; ++i) {
        const u32 at = bit + i;
        const u8* byte = base + at / 8;
        const u32 b = byte < end ? (*byte >> (7 - at % 8)) & 1 : 0;
        value = (value << 1) | b;
    }
    return value;
}

bool Tag(const u8* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

u8 MarkerCheck(const u8* m) {
    u32 c = 0xFF;
    for (int i = 0; i < 9; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const u32 t = (c >> 7) & 1;
            c = (c << 1) & 0xFF;
            if (((m[i] >> bit) & 1) == t) {
                c ^= 0x45;
            }
        }
    }
    return static_cast<u8>(c);
}

// look_ahead: whether a VBRI record may look at the following frame (only the first frame may,
// so a stream of VBRI frames cannot chain the parse along itself).
s32 Parse(const u8* stream, u32 size, bool parse_gapless, AjmDecMp3FrameInfo* out, bool strict, bool look_ahead) {
    if (stream == nullptr || size < 4 || out == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    const u32 h = BigEndian32(stream);
    if (h < 0xFFE00000u) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    const u32 version = (h >> 19) & 3;
    const u32 layer = (h >> 17) & 3;
    if (strict && layer != 1) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    const bool crc = ((h >> 16) & 1) == 0;
    const u32 sample_rate = kSampleRates[version][(h >> 10) & 3];
    if (sample_rate == 0) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    out->sample_rate = sample_rate;
    const u32 kbps = kBitRates[version][(h >> 12) & 0xF];
    if (kbps == 0) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    out->bitrate = kbps * 1000;
    const bool mono = ((h >> 6) & 3) == 3;
    const bool mpeg1 = version == kMpeg1;
    out->channels = mono ? 1 : 2;
    out->samples_per_frame = mpeg1 ? 1152 : 576;
    const u64 frame_size = static_cast<u64>(kbps) * (mpeg1 ? 144000 : 72000) / sample_rate + ((h >> 9) & 1);
    out->frame_size = frame_size;
    out->encoder_delay = 0;
    out->num_frames = 0;
    out->total_samples = 0;
    out->gapless_kind = 0;
    if (!parse_gapless) {
        return 0;
    }
    const u32 n = static_cast<u32>(std::min<u64>(frame_size, size));
    if (n < 5) {
        return 0;
    }
    const u8* const end = stream + n;
    const u8* const side = stream + 4;
    u32 b = (crc ? 16 : 0) + (mpeg1 ? (mono ? 18 : 20) : (mono ? 9 : 10));
    u32 sum = 0;
    const u32 granules = mpeg1 ? 2 : 1;
    for (u32 g = 0; g < granules; ++g) {
        for (u32 ch = 0; ch < out->channels; ++ch) {
            sum += ReadBits(side, end, b, 12);
            b += mpeg1 ? 59 : 63;
        }
    }
    const u32 a = (b + sum + 7) / 8;
    const u8* p = a > n - 4 ? end : side + a;
    const auto room = [&](const u8* from) { return static_cast<u64>(end - from); };
    if (room(p) >= 8 && (Tag(p, "Xing") || Tag(p, "Info"))) {
        const u8 flags = p[7];
        const u8* q = p + 8;
        if (flags & 1) {
            if (room(p) < 12) {
                return 0;
            }
            out->num_frames = BigEndian32(p + 8);
            q = p + 12;
        }
        for (const auto& [bit, skip] : {std::pair<u8, u32>{2, 4}, {4, 100}, {8, 4}}) {
            if (flags & bit) {
                if (room(q) < skip) {
                    return 0;
                }
                q += skip;
            }
        }
        if (room(q) >= 24 && Tag(q, "LAME")) {
            const u32 delay = (u32(q[21]) << 4) | (q[22] >> 4);
            const u32 padding = (u32(q[22] & 0xF) << 8) | q[23];
            if ((flags & 1) && out->num_frames != 0) {
                const u64 total = static_cast<u64>(out->num_frames) * out->samples_per_frame;
                out->total_samples = total > delay + padding ? static_cast<u32>(total - delay - padding) : 0;
            }
            out->encoder_delay = out->samples_per_frame + delay + 529;
            out->gapless_kind = 1;
        }
        return 0;
    }
    if (room(p) >= 26 && Tag(p, "VBRI")) {
        out->encoder_delay = BigEndian16(p + 6);
        out->gapless_kind = 2;
        if (look_ahead && frame_size <= size) {
            const u32 rest = size - static_cast<u32>(frame_size);
            LOG_TRACE(Lib_Ajm, "called stream_size = {} parse_ofl = {}", rest, 1);
            AjmDecMp3FrameInfo next{};
            if (Parse(stream + frame_size, rest, true, &next, false, false) == 0 && next.gapless_kind == 3) {
                out->encoder_delay += next.encoder_delay;
                out->total_samples = next.total_samples;
                out->gapless_kind = 4;
            }
        }
        return 0;
    }
    if (room(p) >= 10) {
        for (const u8* m = p; room(m) >= 10; ++m) {
            if (*m != 0xB4) {
                continue;
            }
            if (MarkerCheck(m) == m[9]) {
                out->encoder_delay = BigEndian16(m + 1);
                out->total_samples = BigEndian32(m + 3);
                out->gapless_kind = 3;
            }
            return 0;
        }
    }
    return 0;
}

} // namespace

s32 ParseMp3Header(const u8* stream, u32 size, bool parse_gapless, AjmDecMp3FrameInfo* out, bool strict) {
    return Parse(stream, size, parse_gapless, out, strict, true);
}

} // namespace Libraries::Ajm
