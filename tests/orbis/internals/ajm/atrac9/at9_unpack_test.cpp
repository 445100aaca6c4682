/*
 * Feeds hand-built and generated ATRAC9 frames to Atrac9Decode and checks the return code, the
 * bytes reported used and the frame index left behind. Frame() turns a Header into bits without
 * judging the values, so a few edited fields give a frame that is wrong in a chosen place, and a
 * table pairs each edit with its code. The remaining tests cover frame order inside a superframe
 * and frames cut short. Decoder state carries over from one call to the next, so each independent
 * case sets up its own At9Decoder.
 */
#include <gtest/gtest.h>

#include <vector>

#include "at9_writer.h"
#include "orbis/internals/ajm/atrac9/at9_decoder.h"

namespace Libraries::Ajm {
namespace {

constexpr u8 kMono48k[4] = {0xFE, 0x70, 0x7F, 0xF0};
constexpr u8 kStereo48k[4] = {0xFE, 0x74, 0x7F, 0xF0};
constexpr u8 kMono16k[4] = {0xFE, 0x20, 0x7F, 0xF0};

// Fields of a block header up to the scale factors; a negative field is left out.
struct Header {
    int first = 1, reuse = 0, band = 5, stereo_band = 5, bex = 0, ext_band = 0;
    int gradient_mode = 0, start_unit = 0, end_field = 20, start_value = 18, end_value = 22, boundary = 0;
    int ext_data = 0, ext_bits = 0, ext_length = 0;
    int sf_mode = 1, sf_bits_field = 1, sf_base = 12;
};

// Field order and widths follow FrameWriter::WriteBlock in at9_writer.h, so a change to one has to
// be made in the other. Nothing is clamped, and BitWriter::Put keeps only the low bits of a value
// too wide for its field.
std::vector<u8> Frame(const Header& h, bool stereo) {
    test::BitWriter w;
    w.Put(h.first ? 0 : 1, 1);
    w.Put(static_cast<u32>(h.reuse), 1);
    w.Put(static_cast<u32>(h.band), 4);
    if (stereo) {
        w.Put(static_cast<u32>(h.stereo_band), 4);
    }
    w.Put(static_cast<u32>(h.bex), 1);
    if (h.bex) {
        w.Put(static_cast<u32>(h.ext_band), 4);
    }
    w.Put(static_cast<u32>(h.gradient_mode), 2);
    if (h.gradient_mode) {
        w.Put(static_cast<u32>(h.start_unit), 5);
        w.Put(static_cast<u32>(h.start_value), 5);
    } else {
        w.Put(static_cast<u32>(h.start_unit), 6);
        w.Put(static_cast<u32>(h.end_field), 6);
        w.Put(static_cast<u32>(h.start_value), 5);
        w.Put(static_cast<u32>(h.end_value), 5);
    }
    w.Put(static_cast<u32>(h.boundary), 4);
    if (stereo) {
        // Primary channel 0 and no joint signs, one bit each; with joint signs off no sign bits
        // follow.
        w.Put(0, 2);
    }
    if (h.bex) {
        w.Put(0, stereo ? 2 : 1);
    }
    w.Put(static_cast<u32>(h.ext_data), 1);
    if (h.ext_data) {
        w.Put(static_cast<u32>(h.ext_bits), 2);
        w.Put(static_cast<u32>(h.ext_length), 5);
        w.Put(0x1F, 16); // values (wider than a short declared length)
    }
    w.Put(static_cast<u32>(h.sf_mode), 2);
    w.Put(static_cast<u32>(h.sf_bits_field), 2);
    w.Put(static_cast<u32>(h.sf_base), 5);
    std::vector<u8> frame = w.bytes();
    // The tail of ones supplies the scale factors and spectra, and the "above 31" case depends on
    // it. A default mono header takes 45 bits, so the first 3-bit value is the zero rest of byte 6
    // and the next ones are 7. With base 31 that gives 31, then 38, which is out of range; a tail
    // of zeros would leave each factor at a valid 31.
    frame.resize(1024, 0xFF);
    return frame;
}

TEST(At9Unpack, MalformedFramesFailWithTheirCode) {
    auto with = [](auto&& edit) {
        Header h;
        edit(h);
        return h;
    };
    // Where an edit breaks two rules, the expected code shows which is judged first: start unit 50
    // comes with end field 60, also past 47, and the start's code is expected. The end unit is
    // coded one below its value, so end field 47 means unit 48, the first one refused.
    struct Case {
        const char* name;
        const u8* config;
        Header header;
        u32 expected;
    } cases[] = {
        {"reuse in the first frame", kMono48k, with([](Header& h) { h.reuse = 1; }), 0x82000001},
        {"band count above the rate's", kMono16k, with([](Header& h) { h.band = 15; }), 0x82000002},
        {"stereo band above the band count", kStereo48k, with([](Header& h) { h.stereo_band = 6; }), 0x82000002},
        {"extension band below the band count", kMono48k, with([](Header& h) { h.bex = 1; h.ext_band = 4; }),
         0x82000002},
        {"extension band at the largest is taken", kMono48k, with([](Header& h) { h.bex = 1; h.ext_band = 15; h.band = 2; }),
         0},
        {"gradient boundary above the unit count", kMono48k, with([](Header& h) { h.band = 0; h.boundary = 15; }),
         0x82100000},
        {"gradient start unit above 47", kMono48k, with([](Header& h) { h.start_unit = 50; h.end_field = 60; }),
         0x82100001},
        {"gradient end unit above 47", kMono48k, with([](Header& h) { h.end_field = 47; }), 0x82100002},
        {"gradient end below its start", kMono48k, with([](Header& h) { h.start_unit = 20; h.end_field = 10; }),
         0x82100005},
        {"previous-frame scale factors in a first frame", kMono48k, with([](Header& h) { h.sf_mode = 2; }),
         0x82100006},
        {"scale factor above 31", kMono48k, with([](Header& h) { h.sf_base = 31; }), 0x82100007},
        {"band-extension values past their length", kMono48k,
         with([](Header& h) { h.band = 2; h.bex = 1; h.ext_band = 2; h.ext_data = 1; h.ext_length = 1; }),
         0x82100008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        At9Decoder state{};
        At9SetupFromConfig(state, c.config);
        const std::vector<u8> frame = Frame(c.header, state.config.channel_count == 2);
        // The 7s and the 1234 are marks: a failed decode has to leave them as they are.
        std::vector<s16> pcm(512, 7);
        u32 used = 1234;
        const s32 rc = Atrac9Decode(state, frame.data(), static_cast<u32>(frame.size()), pcm.data(), &used, false);
        // An expected 0 does not ask for success, because the bytes after the header are only
        // filler. It asks that the extension band is not what gets refused.
        if (c.expected == 0) {
            EXPECT_NE(static_cast<u32>(rc), 0x82000002u);
            continue;
        }
        EXPECT_EQ(static_cast<u32>(rc), c.expected);
        // Nothing written, nothing reported used.
        EXPECT_EQ(used, 1234u);
        EXPECT_EQ(pcm[0], 7);
        EXPECT_EQ(state.frame.frame_index, 0);
    }
}

// A frame marked first is valid only at frame index 0. The refused second call must also leave the
// index at 1, so the decoder still waits for the superframe's second frame.
TEST(At9Unpack, FirstBlockInsideASuperframeFails) {
    At9Decoder state{};
    At9SetupFromConfig(state, kMono48k);
    Header good;
    std::vector<s16> pcm(256);
    u32 used = 0;
    const std::vector<u8> frame = Frame(good, false);
    ASSERT_EQ(Atrac9Decode(state, frame.data(), static_cast<u32>(frame.size()), pcm.data(), &used, false), 0);
    EXPECT_EQ(state.frame.frame_index, 1);
    // A second frame again marked first in its superframe.
    EXPECT_EQ(static_cast<u32>(Atrac9Decode(state, frame.data(), static_cast<u32>(frame.size()), pcm.data(), &used,
                                            false)),
              0x82000000u);
    EXPECT_EQ(state.frame.frame_index, 1);
}

TEST(At9Unpack, ShortFramesReadOnlyTheirBytes) {
    // Every prefix of a good frame, copied to an exact allocation: decoding reads zeros past the
    // end (the sanitizer build checks no byte past it is touched) and never reports more used.
    At9Decoder state{};
    At9SetupFromConfig(state, kStereo48k);
    test::FrameWriter writer(kStereo48k, 5);
    std::vector<u8> frame;
    ASSERT_TRUE(writer.Write({test::BlockPlan{}}, true, frame));
    std::vector<s16> pcm(512);
    // Lengths go up in steps of 7 from 0, so an empty frame is tried as well. A prefix may be
    // refused with any code; the bound on used applies only when decoding succeeds.
    for (std::size_t n = 0; n <= frame.size(); n += 7) {
        // The frame is marked first in its superframe, so a decoder that had already taken a
        // prefix would refuse the next one for its position, not for its length.
        At9Decoder s{};
        At9SetupFromConfig(s, kStereo48k);
        std::vector<u8> prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
        u32 used = 0;
        if (Atrac9Decode(s, prefix.data(), static_cast<u32>(prefix.size()), pcm.data(), &used, false) == 0) {
            EXPECT_LE(used, n);
        }
    }
}

} // namespace
} // namespace Libraries::Ajm
