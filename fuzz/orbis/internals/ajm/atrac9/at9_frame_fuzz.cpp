// Any bytes as ATRAC9 input: the first four choose the configuration word's fields, the rest is a
// run of frames (decoded one after another, as a superframe is) or, with the codec, a stream that
// may start with a RIFF/WAVE header. Nothing reads past the bytes given, and every frame either
// decodes or fails with a frame error code.
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "orbis/internals/ajm/atrac9/at9_codec.h"
#include "orbis/internals/ajm/atrac9/at9_decoder.h"

using namespace Libraries::Ajm;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 5) {
        return 0;
    }
    const u8 mode = data[0];
    // Sync byte and validation bit kept good most of the time, so frames get decoded.
    u8 config[4] = {0xFE, static_cast<u8>(data[1] & 0xFE), data[2], data[3]};
    if (mode & 0x80) {
        config[0] = data[1];
        config[1] = data[2];
    }
    // An exact copy, so a read past the input is a read past the allocation.
    std::vector<u8> stream(data + 4, data + size);
    if ((mode & 1) == 0) {
        auto state = std::make_unique<At9Decoder>();
        At9SetupFromConfig(*state, config);
        if (!state->initialised) {
            return 0;
        }
        std::vector<s16> pcm(static_cast<std::size_t>(state->config.channel_count * state->config.frame_samples));
        std::size_t at = 0;
        for (int f = 0; f < 16 && at < stream.size(); ++f) {
            u32 used = 0;
            const s32 rc = Atrac9Decode(*state, stream.data() + at, static_cast<u32>(stream.size() - at), pcm.data(),
                                        &used, (mode & 2) != 0);
            if (rc != 0) {
                if ((static_cast<u32>(rc) & 0xFFF00000u) != 0x82000000u && (static_cast<u32>(rc) & 0xFFF00000u) != 0x82100000u) {
                    std::abort();
                }
                break;
            }
            if (used == 0 || used > stream.size() - at) {
                std::abort();
            }
            at += used;
        }
        return 0;
    }
    // Through the codec: a header, if present, then frames until the input or the output ends.
    const AjmFormatEncoding format = static_cast<AjmFormatEncoding>((mode >> 1) % 3);
    AjmAt9Decoder codec(format, 1u | ((mode & 8) ? (1u << 8) : 0u));
    const u8 init[8] = {config[0], config[1], config[2], config[3], 0, 0, 0, 0};
    if (mode & 16) {
        codec.Initialize(init, 8);
    }
    std::vector<u8> out(1 << 16);
    AjmOutputEntry entry{reinterpret_cast<u64>(out.data()), out.size()};
    SparseOutputBuffer output(std::span<AjmOutputEntry>(&entry, 1));
    AjmInstanceGapless gapless{};
    std::span<const u8> in(stream);
    for (int i = 0; i < 32 && !in.empty(); ++i) {
        const std::size_t before = in.size();
        const DecoderResult r = codec.ProcessData(in, output, gapless);
        if (in.size() > before) {
            std::abort();
        }
        if (r.result != 0 || in.size() == before) {
            break;
        }
    }
    return 0;
}
