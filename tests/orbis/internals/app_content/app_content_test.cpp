/*
 * Checks the additional-content calls against package folders written into a temporary directory.
 * Each fixture test starts from a reset library, mount table and game parameters; the packages are
 * written first, sceAppContentInitialize then finds them under addcont and the title id, and the
 * list, info and mount calls are compared with what was written. The event callback appends to
 * g_events, which is how the tests see what was announced. A last test without the fixture checks
 * that the library's HLE bodies have rows in the HLE table.
 */
#include <cstring>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/internals/app_content/app_content.h"
#include "support/temp_dir.h"

namespace {

using namespace Libraries::AppContent;
namespace fs = std::filesystem;
using Core::FileSys::GuestPath;

// Filled by the callback that SetUp configures, and cleared there too: events left from an earlier
// test would break the emptiness check in NoAdditionalContent.
std::vector<u32> g_events;

// Copies at most 16 characters without their terminator. The zero-initialised struct supplies it,
// so even a full 16-character label ends at data[16].
OrbisNpUnifiedEntitlementLabel Label(const char* text) {
    OrbisNpUnifiedEntitlementLabel label{};
    std::memcpy(label.data, text, ::strnlen(text, 16));
    return label;
}

class AppContent : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Common::Log::g_filter.fill(0);
        Core::FileSys::CreateMountTableForTest();
        ResetForTest();
        // Version 0 behaves as an older game, for which a repeated initialisation is accepted.
        SetCompiledSdkVersion(0);
        g_events.clear();
        InitGameParamSfo();
        // Package writes below a folder of this same name, so the two must change together.
        GameParamSfo().AddString("TITLE_ID", "CUSA09001");
        // The one user parameter that is set: id 1 reads 42 in the parameter test, while ids 2 and
        // 4 read 0.
        GameParamSfo().AddInteger("USER_DEFINED_PARAM_1", 42);
        Configure({tmp.path() / "addcont", [](u32 type) { g_events.push_back(type); }});
    }
    // Replaces the configured folder, the callback and the mount table, so that nothing found in
    // this test's temporary directory carries over to the next one.
    void TearDown() override {
        Configure({});
        ResetForTest();
        InitGameParamSfo();
        Core::FileSys::CreateMountTableForTest();
    }
    // A package folder whose param.sfo holds the given CATEGORY (none when null) and CONTENT_ID.
    void Package(const std::string& name, const char* category, const char* content_id) {
        const fs::path folder = tmp.path() / "addcont/CUSA09001" / name;
        fs::create_directories(folder / "sce_sys");
        PSF psf;
        if (category) {
            psf.AddString("CATEGORY", category);
        }
        if (content_id) {
            psf.AddString("CONTENT_ID", content_id);
        }
        // A failed assertion here returns from this helper only; the calling test goes on.
        ASSERT_TRUE(psf.Encode(folder / "sce_sys/param.sfo"));
        // The file holds the package's own name, so reading it through a mount tells which package
        // is behind that mount.
        tmp.Write("addcont/CUSA09001/" + name + "/data.txt", name);
    }
    // Removes the file after reading it, so a later call does not find the old text there.
    std::string Log() {
        Common::Log::Flush(tmp.path() / "zeph.log");
        std::string text = TestSupport::TempDir::Read(tmp.path() / "zeph.log");
        fs::remove(tmp.path() / "zeph.log");
        return text;
    }
    TestSupport::TempDir tmp;
};

// Three folders count: first, second and nocategory, each with a CONTENT_ID ending in a
// 16-character label. The game folder fails on its category, short on an id without a label, noid
// on having no id and empty on having no param.sfo.
TEST_F(AppContent, PackagesAreFoundMountedAndAnnounced) {
    Package("first", "ac", "UP0000-CUSA09001_00-ABCDEFGHIJKLMNOP");
    Package("second", "ac", "UP0000-CUSA09001_00-SECONDPACKAGE000");
    Package("nocategory", nullptr, "UP0000-CUSA09001_00-NOCATEGORY000000");
    Package("game", "gd", "UP0000-CUSA09001_00-NOTADDITIONAL000");
    Package("short", "ac", "UP0000-CUSA09001_00");
    Package("noid", "ac", nullptr);
    fs::create_directories(tmp.path() / "addcont/CUSA09001/empty");
    tmp.Write("addcont/CUSA09001/readme.txt", "not a package");
    tmp.Write("addcont/CUSA09001/archive.zar", "not a folder");

    ASSERT_EQ(sceAppContentInitialize(nullptr, nullptr), 0);
    // One event stands for the whole scan, not one for each of the three packages.
    EXPECT_EQ(g_events, (std::vector<u32>{0x10000003}));
    const std::string log = Log();
    for (const char* text : {"has no param.sfo", "is not additional content", "has malformed CONTENT_ID",
                             "is missing CONTENT_ID", "Entitlement ABCDEFGHIJKLMNOP found"}) {
        EXPECT_NE(log.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(log.find("readme.txt"), std::string::npos); // plain files are passed over quietly

    u32 hits = 0;
    // A null list with room for 0 entries asks for the count alone.
    ASSERT_EQ(sceAppContentGetAddcontInfoList(0, nullptr, 0, &hits), 0);
    ASSERT_EQ(hits, 3u);
    OrbisAppContentAddcontInfo list[3];
    // The filler makes the checks below meaningful: a status or a terminator the call did not
    // write would read as 0xCC bytes.
    std::memset(list, 0xCC, sizeof(list));
    ASSERT_EQ(sceAppContentGetAddcontInfoList(0, list, 3, &hits), 0);
    std::vector<std::string> labels;
    for (const auto& info : list) {
        labels.emplace_back(info.entitlement_label.data);
        EXPECT_EQ(info.status, 4u);
        EXPECT_EQ(info.entitlement_label.data[16], 0);
    }
    // The order of the records is not fixed, so the comparison uses a sorted copy; labels keeps
    // the list order, which the mount number below depends on.
    std::vector<std::string> sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"ABCDEFGHIJKLMNOP", "NOCATEGORY000000", "SECONDPACKAGE000"}));
    OrbisAppContentAddcontInfo one{};
    // With room for one entry the count is what was written, 1, not the 3 that exist.
    ASSERT_EQ(sceAppContentGetAddcontInfoList(0, &one, 1, &hits), 0);
    EXPECT_EQ(hits, 1u);

    // Each label mounts at the number of its record; the mount serves the package's files.
    const auto index = std::find(labels.begin(), labels.end(), "SECONDPACKAGE000") - labels.begin();
    OrbisAppContentMountPoint mount{};
    const auto second = Label("SECONDPACKAGE000");
    ASSERT_EQ(sceAppContentAddcontMount(0, &second, &mount), 0);
    // If the label stands at position 1 of the list, the mount point is /addcont1.
    EXPECT_EQ(std::string(mount.data), "/addcont" + std::to_string(index));
    const auto data = Core::FileSys::GetMountTable().ReadFile(GuestPath(std::string(mount.data) + "/data.txt"));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "second");
    // Mounting the same label again answers the same mount point.
    OrbisAppContentMountPoint again{};
    ASSERT_EQ(sceAppContentAddcontMount(0, &second, &again), 0);
    EXPECT_STREQ(again.data, mount.data);

    // A package without CATEGORY is listed, so it mounts like the others.
    const auto nocategory = Label("NOCATEGORY000000");
    OrbisAppContentMountPoint uncategorised{};
    ASSERT_EQ(sceAppContentAddcontMount(0, &nocategory, &uncategorised), 0);
    const auto served = Core::FileSys::GetMountTable().ReadFile(GuestPath(std::string(uncategorised.data) + "/data.txt"));
    ASSERT_TRUE(served);
    EXPECT_EQ(std::string(served->begin(), served->end()), "nocategory");
    const auto unknown = Label("UNKNOWN000000000");
    EXPECT_EQ(sceAppContentAddcontMount(0, &unknown, &mount), ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED);

    OrbisAppContentAddcontInfo info{};
    const auto first = Label("ABCDEFGHIJKLMNOP");
    EXPECT_EQ(sceAppContentGetAddcontInfo(0, &first, &info), 0);
    EXPECT_EQ(std::string(info.entitlement_label.data), "ABCDEFGHIJKLMNOP");
    // The same unknown label gives a different error here than in the mount call above.
    EXPECT_EQ(sceAppContentGetAddcontInfo(0, &unknown, &info), ORBIS_APP_CONTENT_ERROR_DRM_NO_ENTITLEMENT);
    EXPECT_EQ(sceAppContentGetAddcontInfo(0, nullptr, &info), ORBIS_APP_CONTENT_ERROR_PARAMETER);

    // An older game may initialise again: the same packages are not recorded twice.
    ASSERT_EQ(sceAppContentInitialize(nullptr, nullptr), 0);
    ASSERT_EQ(sceAppContentGetAddcontInfoList(0, nullptr, 0, &hits), 0);
    EXPECT_EQ(hits, 3u);
    // A newer one may not.
    SetCompiledSdkVersion(0x01500000);
    // The library is already initialised, so the version alone turns the answer from 0 into busy.
    EXPECT_EQ(sceAppContentInitialize(nullptr, nullptr), ORBIS_APP_CONTENT_ERROR_BUSY);
}

// The addcont folder is never created here. Initialisation still succeeds, but announces nothing,
// and lookups fail as for an unknown label.
TEST_F(AppContent, NoAdditionalContent) {
    ASSERT_EQ(sceAppContentInitialize(nullptr, nullptr), 0);
    EXPECT_TRUE(g_events.empty());
    OrbisAppContentAddcontInfo info{};
    OrbisAppContentMountPoint mount{};
    const auto label = Label("ABCDEFGHIJKLMNOP");
    EXPECT_EQ(sceAppContentGetAddcontInfo(0, &label, &info), ORBIS_APP_CONTENT_ERROR_DRM_NO_ENTITLEMENT);
    EXPECT_EQ(sceAppContentAddcontMount(0, &label, &mount), ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED);
    // The count pointer is required even when no list is asked for.
    EXPECT_EQ(sceAppContentGetAddcontInfoList(0, nullptr, 0, nullptr), ORBIS_APP_CONTENT_ERROR_PARAMETER);
}

TEST_F(AppContent, ParametersAndTemporaryData) {
    struct Case {
        u32 id;
        s32 result;
        s32 value;
    } cases[] = {{1, 0, 42}, {2, 0, 0}, {4, 0, 0}, {5, ORBIS_APP_CONTENT_ERROR_PARAMETER, -7}};
    for (const auto& c : cases) {
        // The value -7 is a marker: id 5 is refused and must leave it in place, while the unset
        // ids 2 and 4 succeed and overwrite it with 0.
        s32 value = -7;
        EXPECT_EQ(sceAppContentAppParamGetInt(c.id, &value), c.result) << c.id;
        EXPECT_EQ(value, c.value) << c.id;
    }
    EXPECT_NE(Log().find(" paramId = 5 paramId is not valid"), std::string::npos);
    EXPECT_EQ(sceAppContentAppParamGetInt(1, nullptr), ORBIS_APP_CONTENT_ERROR_PARAMETER);

    OrbisAppContentMountPoint mount;
    // The string comparison below holds only if the call writes its own terminator over the
    // filler.
    std::memset(&mount, 'x', sizeof(mount));
    EXPECT_EQ(sceAppContentTemporaryDataMount2(0, &mount), 0);
    EXPECT_EQ(std::string(mount.data), "/temp0");
    EXPECT_EQ(sceAppContentTemporaryDataMount2(0, nullptr), ORBIS_APP_CONTENT_ERROR_PARAMETER);
    u64 space = 0;
    EXPECT_EQ(sceAppContentTemporaryDataGetAvailableSpaceKb(&mount, &space), 0);
    // 1024 * 1024 KB, which is 1 GiB.
    EXPECT_EQ(space, 1'048'576u);
}

} // namespace

#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/hle_table.h"

namespace {

// The fixed count makes an added or dropped body show up here; the loop then looks up each body by
// library and name together.
TEST(AppContentRegistration, EveryBodyHasItsRow) {
    const auto bodies = Libraries::AppContent::HleBodies();
    EXPECT_EQ(bodies.size(), 37u);
    for (const auto& body : bodies) {
        EXPECT_NE(Core::FindHleRow(body.library, body.name), nullptr) << body.library << " " << body.name;
    }
}

} // namespace
