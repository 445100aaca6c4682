// The video decoder's picture table as the renderer reads it: a buffer keeps its slot and takes a
// new serial with each picture, either plane start names it, and a full table takes no more.
#include <gtest/gtest.h>

#include "diagnostics/video_pictures.h"

namespace {

using namespace Zeph;

TEST(VideoPictures, BuffersKeepTheirSlotAndTakeNewSerials) {
    ForgetVideoPictures();
    const VideoPictureTable& table = VideoPictures();
    RegisterVideoPicture(0x10000, 0x18000);
    const u64 first = VideoPictureSerial(table, 0x10000);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(VideoPictureSerial(table, 0x18000), first) << "the chroma plane names the same picture";
    EXPECT_EQ(VideoPictureSerial(table, 0x10004), 0u);
    RegisterVideoPicture(0x10000, 0x18000);
    const u64 second = VideoPictureSerial(table, 0x10000);
    EXPECT_GT(second, first);
    EXPECT_EQ(FindVideoPicture(table, 0x10000), &table[0]) << "the buffer keeps its slot";

    // Every slot taken: a buffer of its own finds none; a known one still renews.
    for (u64 i = 1; i < kVideoPictureSlots; ++i) {
        RegisterVideoPicture(0x100000 * (i + 1), 0x100000 * (i + 1) + 0x8000);
    }
    RegisterVideoPicture(0x7000000, 0x7008000);
    EXPECT_EQ(VideoPictureSerial(table, 0x7000000), 0u);
    RegisterVideoPicture(0x10000, 0x18000);
    EXPECT_GT(VideoPictureSerial(table, 0x10000), second);

    ForgetVideoPictures();
    EXPECT_EQ(VideoPictureSerial(table, 0x10000), 0u);
    EXPECT_EQ(FindVideoPicture(table, 0x200000), nullptr);
}

} // namespace
