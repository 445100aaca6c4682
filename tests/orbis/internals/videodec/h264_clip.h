#pragma once
// A short H.264 clip made at test time with libavcodec's x264 encoder: one access unit per entry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VideodecTest {

struct Clip {
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<std::int64_t> pts;
};

// Frames of a moving gradient, with B-frames so that pictures come out reordered; nothing when the encoder is not there (the reason in `error`).
std::optional<Clip> EncodeClip(int width, int height, int frames, std::string* error);

} // namespace VideodecTest
