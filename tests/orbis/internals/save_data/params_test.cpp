/*
 * Reads and writes the parameters and the icon of a mounted save through the guest calls.
 * MountSave puts the save P on disk with the parameters a test wants, then initialises and mounts
 * it, and the test addresses it through the mount point of the first slot. Parameter changes stay
 * in memory and reach param.sfo at the unmount, whereas an icon goes to the folder at once, so
 * some tests unmount before they look at the file.
 */
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "save_data_fixture.h"

namespace SaveDataTest {
namespace {

class Params : public SaveDataFixture {
protected:
    // The save is written first because kMountReadWrite does not create a missing one. A failed
    // ASSERT here leaves only this helper, and the calling test runs on.
    void MountSave(const PSF& psf) {
        WriteSave("P", psf);
        Initialize();
        ASSERT_EQ(Mount("P", kMountReadWrite), 0);
    }
    // Stays usable after an unmount and a second mount, since a lone save gets slot 0 again.
    const OrbisSaveDataMountPoint point_ = MountPoint("/savedata0");
};

TEST_F(Params, TitlesAreCutToTheirRoomAndAMissingTitleIsUnknownOnlyInTheWholeRecord) {
    PSF psf;
    psf.AddString("SUBTITLE", "sub");
    MountSave(psf);
    OrbisSaveDataParam param{};
    u64 got = 0;
    ASSERT_EQ(sceSaveDataGetParam(&point_, kParamAll, &param, sizeof(param), &got), 0);
    EXPECT_STREQ(param.title, "Unknown");
    EXPECT_STREQ(param.subTitle, "sub");
    EXPECT_EQ(got, sizeof(param));
    // Filled with x so that the empty title shows a zero was really written. The reported size is
    // then 1, the terminator alone.
    char text[8] = "xxxxxxx";
    ASSERT_EQ(sceSaveDataGetParam(&point_, kParamTitle, text, sizeof(text), &got), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(got, 1u);

    // The title is cut twice: the record's field keeps 127 of the 200 letters plus a zero, and the
    // 64-byte buffer takes 63 plus a zero. The reported size counts that zero.
    const std::string long_title(200, 'T');
    const OrbisSaveDataMountPoint point = point_;
    ASSERT_EQ(sceSaveDataSetParam(&point, kParamTitle, long_title.c_str(), long_title.size() + 1), 0);
    ASSERT_EQ(sceSaveDataGetParam(&point_, kParamAll, &param, sizeof(param), nullptr), 0);
    EXPECT_EQ(std::string(param.title), std::string(127, 'T'));
    char small[64];
    ASSERT_EQ(sceSaveDataGetParam(&point_, kParamTitle, small, sizeof(small), &got), 0);
    EXPECT_EQ(std::string(small), std::string(63, 'T'));
    EXPECT_EQ(got, 64u);
}

TEST_F(Params, SettingChangesTheMountedParametersOnlyAndMtimeIsTheFilesTime) {
    MountSave(DefaultPsf("P"));
    const u32 seven = 7;
    ASSERT_EQ(sceSaveDataSetParam(&point_, kParamUserParam, &seven, sizeof(seven)), 0);
    u32 value = 0;
    u64 got = 0;
    ASSERT_EQ(sceSaveDataGetParam(&point_, kParamUserParam, &value, sizeof(value), &got), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(got, 4u);
    s64 mtime = 1;
    EXPECT_EQ(sceSaveDataSetParam(&point_, kParamMtime, &mtime, sizeof(mtime)), kErrorParameter);

    OrbisSaveDataParam param{};
    ASSERT_EQ(sceSaveDataGetParam(&point_, kParamAll, &param, sizeof(param), nullptr), 0);
    std::strcpy(param.title, "new title");
    // The record was read in full before the title was changed, so the other fields go back with
    // their own values and the 7 set earlier survives.
    ASSERT_EQ(sceSaveDataSetParam(&point_, kParamAll, &param, sizeof(param)), 0);
    OrbisSaveDataParam back{};
    ASSERT_EQ(sceSaveDataGetParam(&point_, kParamAll, &back, sizeof(back), nullptr), 0);
    EXPECT_STREQ(back.title, "new title");
    EXPECT_EQ(back.userParam, 7u);
    EXPECT_STREQ(back.subTitle, param.subTitle);
    EXPECT_EQ(sceSaveDataSetParam(&point_, kParamAll, &param, sizeof(param) - 1), kErrorParameter);
    EXPECT_EQ(sceSaveDataGetParam(&point_, 6, &param, sizeof(param), nullptr), kErrorParameter);
    ASSERT_EQ(Umount("/savedata0"), 0);

    // The file's own time, in whole seconds since 1970: 2024-01-01 00:00:00 UTC.
    const fs::path file = saves() / "P" / "sce_sys" / "param.sfo";
    const timespec times[2] = {{1704067200, 0}, {1704067200, 0}};
    // The time is set after the unmount, which writes the file and would replace it, and the next
    // mount is read-only so that nothing rewrites it.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(Mount("P", kMountReadOnly), 0);
    ASSERT_EQ(sceSaveDataGetParam(&point_, kParamMtime, &mtime, sizeof(mtime), &got), 0);
    EXPECT_EQ(mtime, 1704067200);
    EXPECT_EQ(got, 8u);
    PSF on_disk;
    ASSERT_TRUE(on_disk.Open(file));
    EXPECT_EQ(on_disk.GetInteger("SAVEDATA_LIST_PARAM"), 7) << "written back at the unmount";
}

TEST_F(Params, IconsAreReadUpToTheBufferAndWrittenUpToTheData) {
    MountSave(DefaultPsf("P"));
    std::vector<u8> buffer(4, 0);
    OrbisSaveDataIcon icon{buffer.data(), 0, 0};
    EXPECT_EQ(sceSaveDataLoadIcon(&point_, &icon), kErrorNotFound);

    const std::string png = "0123456789";
    // Of the two sizes the smaller one counts, so six of the ten characters are written.
    OrbisSaveDataIcon save{const_cast<char*>(png.data()), 6, 100};
    ASSERT_EQ(sceSaveDataSaveIcon(&point_, &save), 0);
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "P" / "sce_sys" / "icon0.png"), "012345");

    ASSERT_EQ(sceSaveDataLoadIcon(&point_, &icon), 0);
    EXPECT_EQ(icon.dataSize, 6u) << "bufSize 0 reads nothing but reports the size";
    // Four of the six bytes fit. The reported size is still the whole icon's, which tells the
    // caller how large a buffer it needs.
    icon.bufSize = buffer.size();
    ASSERT_EQ(sceSaveDataLoadIcon(&point_, &icon), 0);
    EXPECT_EQ(icon.dataSize, 6u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "0123");

    // A size of 0 empties the icon file; it does not leave the old picture in place.
    save.dataSize = 0;
    ASSERT_EQ(sceSaveDataSaveIcon(&point_, &save), 0);
    EXPECT_EQ(fs::file_size(saves() / "P" / "sce_sys" / "icon0.png"), 0u);

    ASSERT_EQ(Umount("/savedata0"), 0);
    ASSERT_EQ(Mount("P", kMountReadOnly), 0);
    EXPECT_EQ(sceSaveDataSaveIcon(&point_, &save), kErrorBadMounted);
}

TEST_F(Params, EveryCallRefusesAnUnknownMountPointAndNullPointers) {
    MountSave(DefaultPsf("P"));
    const OrbisSaveDataMountPoint other = MountPoint("/savedata1");
    char text[16];
    u8 byte = 0;
    // The icon is valid, so in the next calls the unknown mount point is the only reason to
    // refuse. Later its buffer is cleared to test that alone.
    OrbisSaveDataIcon icon{&byte, 1, 1};
    EXPECT_EQ(sceSaveDataGetParam(&other, kParamTitle, text, sizeof(text), nullptr), kErrorNotMounted);
    EXPECT_EQ(sceSaveDataSetParam(&other, kParamTitle, "x", 2), kErrorNotMounted);
    EXPECT_EQ(sceSaveDataLoadIcon(&other, &icon), kErrorNotMounted);
    EXPECT_EQ(sceSaveDataSaveIcon(&other, &icon), kErrorNotMounted);
    EXPECT_EQ(sceSaveDataGetParam(nullptr, kParamTitle, text, sizeof(text), nullptr), kErrorParameter);
    // A text buffer of size 0 is an error, unlike an icon buffer of size 0, which is a way to ask
    // for the size.
    EXPECT_EQ(sceSaveDataGetParam(&point_, kParamTitle, text, 0, nullptr), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetParam(&point_, kParamTitle, nullptr, 0), kErrorParameter);
    icon.buf = nullptr;
    EXPECT_EQ(sceSaveDataLoadIcon(&point_, &icon), kErrorParameter);
    EXPECT_EQ(sceSaveDataSaveIcon(&point_, &icon), kErrorParameter);
}

} // namespace
} // namespace SaveDataTest
