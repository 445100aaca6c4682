// Any bytes as an MP3 stream: the header parse and the gapless records read nothing past the
// stream, and a parsed header always has a frame size and sample rate.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orbis/internals/ajm/mp3_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // An exact copy, so a read past the stream is a read past the allocation.
    const bool strict = (data[0] & 1) != 0;
    const bool gapless = (data[0] & 2) != 0;
    std::vector<u8> stream(data + 1, data + size);
    Libraries::Ajm::AjmDecMp3FrameInfo info{};
    const s32 rc = Libraries::Ajm::ParseMp3Header(stream.data(), static_cast<u32>(stream.size()), gapless, &info,
                                                  strict);
    if (rc == 0 && (info.frame_size == 0 || info.sample_rate == 0 || info.gapless_kind > 4)) {
        std::abort();
    }
    return 0;
}
