/*
 * Tests the video decoder by encoding a short clip, decoding it again and looking at the pictures
 * in memory. The fixture makes the clip and one decoder, and DecodeAll feeds it one access unit at
 * a time, then flushes for the pictures it still holds back. The tests check the buffer size
 * query, the padded NV12 layout with its crop values, the refusal of a small buffer, and the
 * handling of dead or invented handles. Where no x264 encoder is available, the clip tests are
 * skipped, while the size query still runs.
 */
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "diagnostics/video_pictures.h"
#include "h264_clip.h"
#include "orbis/internals/videodec/videodec.h"

namespace {

using namespace Libraries::Videodec;

// Sizes below 1920x1088 are raised to it, negative ones included; 2000x1100 is larger and is
// rounded up to 2048x1104. The factor 3 / 2 is NV12: a full luma plane plus half as much for
// chroma, so the smallest answer is 1920 * 1088 * 3 / 2 = 3133440 bytes.
TEST(Videodec, ResourceQueryCoversAtLeastFullHd) {
    struct Case {
        s32 width, height;
        u64 bytes;
    } cases[] = {
        {1280, 720, 1920ull * 1088 * 3 / 2},
        {2000, 1100, 2048ull * 1104 * 3 / 2},
        {-5, -5, 1920ull * 1088 * 3 / 2},
    };
    for (const Case& c : cases) {
        OrbisVideodecConfigInfo config{};
        config.maxFrameWidth = c.width;
        config.maxFrameHeight = c.height;
        OrbisVideodecResourceInfo info{};
        ASSERT_EQ(sceVideodecQueryResourceInfo(&config, &info), 0);
        EXPECT_EQ(info.thisSize, 56u);
        EXPECT_EQ(info.maxFrameBufferSize, c.bytes) << c.width << "x" << c.height;
        EXPECT_EQ(info.cpuGpuMemorySize, 0x200000u);
        EXPECT_EQ(info.frameBufferAlignment, 256u);
    }
}

// One picture with its own copy of the pixels. address refers to the buffer used during decoding,
// which is gone by the time a test sees this, so it serves as a key for the registry and must not
// be dereferenced.
struct Decoded {
    OrbisVideodecPictureInfo info;
    std::vector<u8> buffer;
    u64 address = 0; // where the decoder wrote it
};

class VideodecClip : public ::testing::Test {
protected:
    static constexpr int kWidth = 1000, kHeight = 562, kFrames = 6;
    // The width 1000 is padded to a pitch of 1024 and the height 562 to 576 rows. Luma takes 1024
    // * 576 = 589824 bytes, and with the chroma plane a buffer needs 884736.
    static constexpr u32 kPitch = 1024, kPadded = 576;
    static constexpr std::size_t kBytes = std::size_t{kPitch} * kPadded * 3 / 2;

    void SetUp() override {
        std::string error;
        auto made = VideodecTest::EncodeClip(kWidth, kHeight, kFrames, &error);
        if (!made) {
            // Leaves SetUp before a decoder exists. TearDown runs even so, which is one reason for
            // its check on the handle.
            GTEST_SKIP() << error;
        }
        clip = std::move(*made);
        ASSERT_EQ(sceVideodecCreateDecoder(nullptr, nullptr, &ctrl), 0);
        ASSERT_NE(ctrl.handle, 0u);
    }
    void TearDown() override {
        // Also zero after a test that deleted the decoder itself, where a second delete would
        // return an error.
        if (ctrl.handle != 0) {
            EXPECT_EQ(sceVideodecDeleteDecoder(&ctrl), 0);
        }
    }

    // Feeds every access unit, then flushes until the decoder is drained.
    std::vector<Decoded> DecodeAll(std::size_t buffer_size, s32* first_error) {
        std::vector<Decoded> pictures;
        *first_error = 0;
        // Keeps the first error and ignores later ones. Success without a valid picture is normal,
        // since the decoder holds frames back until it can put them in order.
        const auto keep = [&](s32 rc, Decoded& d) {
            if (rc != 0 && *first_error == 0) {
                *first_error = rc;
            }
            if (rc == 0 && d.info.isValid) {
                // Taken before push_back, which copies the vector and so moves the pixels to
                // another address.
                d.address = reinterpret_cast<u64>(d.buffer.data());
                pictures.push_back(d);
            }
        };
        for (std::size_t i = 0; i < clip.units.size(); ++i) {
            OrbisVideodecInputData input{};
            input.auData = reinterpret_cast<u64>(clip.units[i].data());
            input.auSize = static_cast<u32>(clip.units[i].size());
            input.pts = static_cast<u64>(clip.pts[i]);
            // A tag derived from the time stamp lets a test prove that a picture carries the data
            // of its own access unit, even after reordering.
            input.attachedData = 0x1000 + clip.pts[i];
            // Bytes that the decoder does not write stay 0xEE, which the layout test uses to see
            // where a row ends.
            Decoded d{{}, std::vector<u8>(buffer_size, 0xEE)};
            OrbisVideodecFrameBuffer fb{24, reinterpret_cast<u64>(d.buffer.data()), buffer_size};
            keep(sceVideodecDecode(&ctrl, &input, &fb, &d.info), d);
        }
        // The bound keeps a decoder that reports pictures without end from hanging the test; the
        // clip itself has just 6 frames.
        for (int guard = 0; guard < 64; ++guard) {
            Decoded d{{}, std::vector<u8>(buffer_size, 0xEE)};
            OrbisVideodecFrameBuffer fb{24, reinterpret_cast<u64>(d.buffer.data()), buffer_size};
            const s32 rc = sceVideodecFlush(&ctrl, &fb, &d.info);
            keep(rc, d);
            if (rc != 0 || !d.info.isValid) {
                break;
            }
        }
        return pictures;
    }

    VideodecTest::Clip clip;
    OrbisVideodecCtrl ctrl{};
};

TEST_F(VideodecClip, OddSizedPicturesBecomePaddedNv12) {
    // Without reordering, a decoder that returns pictures in input order would pass the time stamp
    // checks below, so such a clip is rejected.
    ASSERT_FALSE(std::is_sorted(clip.pts.begin(), clip.pts.end())) << "the clip needs reordered frames";
    s32 error = 0;
    const std::vector<Decoded> pictures = DecodeAll(kBytes, &error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(pictures.size(), std::size_t{kFrames});
    for (std::size_t n = 0; n < pictures.size(); ++n) {
        const Decoded& p = pictures[n];
        EXPECT_EQ(p.info.frameWidth, 1008u);
        EXPECT_EQ(p.info.framePitch, kPitch);
        EXPECT_EQ(p.info.frameHeight, kPadded);
        EXPECT_EQ(p.info.cropLeft, 0u);
        // The crop is counted from the pitch and not from frameWidth: 1024 - 1000 = 24, though
        // frameWidth is 1008. The bottom crop is 576 - 562 = 14.
        EXPECT_EQ(p.info.cropRight, 24u);
        EXPECT_EQ(p.info.cropTop, 0u);
        EXPECT_EQ(p.info.cropBottom, 14u);
        // Input came in decoding order, so counting up from 0 shows that the output is in display
        // order.
        EXPECT_EQ(p.info.pts, n);
        EXPECT_EQ(p.info.attachedData, 0x1000 + n) << "the access unit's data comes back with its picture";
        const u8* luma = p.buffer.data();
        const u8* chroma = luma + std::size_t{kPitch} * kPadded;
        // Rows below the picture repeat its last row; bytes right of the width are left alone.
        for (u32 y = kHeight; y < kPadded; ++y) {
            ASSERT_EQ(std::memcmp(luma + y * kPitch, luma + (kHeight - 1) * kPitch, kWidth), 0) << "row " << y;
        }
        EXPECT_EQ(luma[kWidth], 0xEE);
        // Chroma has 281 rows of picture, so rows 281 to 287 must repeat row 280.
        for (u32 r = (kHeight + 1) / 2; r < kPadded / 2; ++r) {
            ASSERT_EQ(std::memcmp(chroma + r * kPitch, chroma + ((kHeight + 1) / 2 - 1) * kPitch, kWidth), 0);
        }
        // Cb near 64 and Cr near 192 at the left edge of the first row: the planes are interleaved.
        EXPECT_NEAR(chroma[0], 64, 6);
        EXPECT_NEAR(chroma[1], 192, 6);
    }
    // The registry holds the last buffer with its chroma plane.
    const Zeph::VideoPictureTable& registry = Zeph::VideoPictures();
    const u64 last = pictures.back().address;
    const u64 lastSerial = Zeph::VideoPictureSerial(registry, last);
    EXPECT_NE(lastSerial, 0u);
    // The chroma plane starts 589824 bytes after luma and leads to the same serial, so a lookup by
    // either plane finds the one picture. A serial of 0 means not found.
    EXPECT_EQ(Zeph::VideoPictureSerial(registry, last + u64{kPitch} * kPadded), lastSerial);
    EXPECT_EQ(Zeph::VideoPictureSerial(registry, last + 1), 0u) << "only plane starts name a picture";
}

// 884735 bytes is one less than the picture needs. The size must be refused as a whole, with no
// picture reported as valid.
TEST_F(VideodecClip, BufferOneByteShortIsRefused) {
    s32 error = 0;
    const std::vector<Decoded> pictures = DecodeAll(kBytes - 1, &error);
    EXPECT_EQ(error, ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_SIZE);
    EXPECT_TRUE(pictures.empty());
}

TEST_F(VideodecClip, HandlesAreCheckedAndStaleOnesRefused) {
    // Deleting sets the handle in the caller's record to 0, so the old value has to be copied
    // beforehand.
    OrbisVideodecCtrl stale = ctrl;
    ASSERT_EQ(sceVideodecDeleteDecoder(&ctrl), 0);
    EXPECT_EQ(ctrl.handle, 0u);
    OrbisVideodecCtrl forged{24, 0xDEADBEEF12345678ull, 1};
    OrbisVideodecCtrl* none = nullptr;
    struct Case {
        const char* what;
        OrbisVideodecCtrl* ctrl;
    } cases[] = {{"deleted", &stale}, {"forged", &forged}, {"zero", &ctrl}, {"null", none}};
    for (const Case& c : cases) {
        EXPECT_EQ(sceVideodecReset(c.ctrl), ORBIS_VIDEODEC_ERROR_HANDLE) << c.what;
        EXPECT_EQ(sceVideodecDeleteDecoder(c.ctrl), ORBIS_VIDEODEC_ERROR_HANDLE) << c.what;
        // The other two arguments are null, so getting the handle error also shows that the handle
        // is checked before them.
        EXPECT_EQ(sceVideodecFlush(c.ctrl, nullptr, nullptr), ORBIS_VIDEODEC_ERROR_HANDLE) << c.what;
    }
    // A new decoder in the same slot does not answer to the old handle.
    ASSERT_EQ(sceVideodecCreateDecoder(nullptr, nullptr, &ctrl), 0);
    EXPECT_NE(ctrl.handle, stale.handle);
    EXPECT_EQ(sceVideodecReset(&stale), ORBIS_VIDEODEC_ERROR_HANDLE);
    // Refusing the stale handle must not disturb the decoder that is now alive.
    EXPECT_EQ(sceVideodecReset(&ctrl), 0);
}

} // namespace
