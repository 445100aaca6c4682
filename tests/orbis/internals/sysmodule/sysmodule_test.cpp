/*
 * Tests the table of system modules and the calls that load, count and report them. The table
 * tests read static rows and need no setup; the others use a fixture that builds a new linker,
 * memory manager and mount table and clears the row states, so counts and handles start afresh.
 * The devkit flag passed to Configure and the SDK version in ElfInfo decide which rows may load,
 * so a test sets them before the call it checks. Public calls take module ids, while
 * RowStateForTest and loadModuleInternal take row indices.
 */
#include <cstring>
#include <map>
#include <gtest/gtest.h>

#include "orbis/core/file_sys/fs.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle_table.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/sysmodule/sysmodule.h"
#include "orbis/internals/sysmodule/sysmodule_table.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace Libraries::SysModule;

class SysModule : public ::testing::Test {
protected:
    void SetUp() override {
        ElfInfo& info = ElfInfo::Create();
        info.game_serial = "CUSA09001";
        info.compiled_sdk_ver = 0x5000000;
        info.filled = true;
        Configure({dir.path(), false, false});
        Core::MemoryConfig config;
        config.compiled_sdk_version = 0x5000000;
        Core::MemoryManager::CreateInstanceForTest(config)->SetupMemoryRegions(0x20000000, true, true);
        Core::CreateLinkerForTest();
        Core::FileSys::CreateMountTableForTest();
        // The death test leaves this global set. If it stayed set, preloading without a libc file
        // would end the process in a later test.
        Core::LibcNeededFlag = false;
        SetKernelServices({});
        ResetForTest();
    }
    // The configured path points into `dir`, which is deleted with the fixture, and an installed
    // service would otherwise stay in place for the next test.
    void TearDown() override {
        Configure({});
        SetKernelServices({});
    }
    TestSupport::TempDir dir;
};

TEST(SysModuleTable, RowsAsThePlatformNumbersThem) {
    EXPECT_STREQ(kSysModuleRows[13].name, "libSceGnmDriver");
    EXPECT_EQ(kSysModuleRows[13].id, 0x80000052u);
    EXPECT_EQ(kSysModuleRows[13].flags, 0x401u);
    ASSERT_EQ(kSysModuleRows[13].dependency_count, 4u);
    // The list begins with row 13 itself, the rule that EveryRowIsConsistent checks for the whole
    // table.
    EXPECT_EQ(std::vector<u16>(kSysModuleRows[13].dependencies, kSysModuleRows[13].dependencies + 4),
              (std::vector<u16>{13, 12, 8, 37}));
    EXPECT_EQ(kSysModuleRows[41].dependency_count, 39u);
    for (u32 empty : {0u, 10u, 43u, 48u, 74u, 213u, 220u}) {
        EXPECT_EQ(kSysModuleRows[empty].id, 0u);
        EXPECT_STREQ(kSysModuleRows[empty].name, "");
        EXPECT_EQ(kSysModuleRows[empty].dependencies, nullptr);
    }
    EXPECT_EQ(kSysModuleRows[1].dependencies, nullptr); // libkernel: no list
    EXPECT_EQ(kSysModuleRows[179].id, 0xedu);
    EXPECT_STREQ(kSysModuleRows[309].name, "libSceNpAuthAuthorizedAppDialog");
}

// What loading relies on for every row: a list starts with the row itself and names only rows
// that exist; unused indices carry nothing; a module id names one row.
TEST(SysModuleTable, EveryRowIsConsistent) {
    // Remembers the row that first used an id, so a duplicate can be reported with both rows.
    std::map<u32, u32> first_row_of_id;
    for (u32 i = 0; i < kSysModuleRowCount; ++i) {
        const SysModuleRow& row = kSysModuleRows[i];
        ASSERT_NE(row.name, nullptr) << i;
        // The pointer is null exactly when the count is 0, so either one can be tested before
        // walking the list.
        EXPECT_EQ(row.dependencies == nullptr, row.dependency_count == 0) << i;
        if (row.name[0] == '\0') {
            EXPECT_EQ(row.id, 0u) << i;
            EXPECT_EQ(row.flags, 0u) << i;
            EXPECT_EQ(row.dependencies, nullptr) << i;
            continue;
        }
        if (row.dependencies != nullptr) {
            EXPECT_EQ(row.dependencies[0], i) << row.name;
            for (u64 d = 0; d < row.dependency_count; ++d) {
                const u16 dep = row.dependencies[d];
                // Has to be an ASSERT: the next check indexes the table with this value and would
                // read past its end.
                ASSERT_LT(dep, kSysModuleRowCount) << row.name;
                EXPECT_NE(kSysModuleRows[dep].name[0], '\0') << row.name << " needs unused row " << dep;
            }
        }
        // Named rows may go without an id, so 0 can occur many times and is left out of the
        // uniqueness check.
        if (row.id != 0) {
            const auto [it, fresh] = first_row_of_id.emplace(row.id, i);
            EXPECT_TRUE(fresh) << row.name << " shares id " << std::hex << row.id << " with row " << std::dec
                               << it->second;
        }
    }
}

TEST(SysModuleTable, AllSixteenFunctionsBindToRows) {
    Core::Loader::SymbolsResolver r;
    Core::RegisterHleTableLibrary(&r, "libSceSysmodule", {Bodies()});
    EXPECT_EQ(r.Size(), 16u);
}

TEST_F(SysModule, PlaceholderHandlesAndRepeatedLoads) {
    // libSceNgs2 needs libSceAjm, which is loaded first.
    EXPECT_EQ(sceSysmoduleLoadModule(0xb), 0);
    EXPECT_EQ(RowStateForTest(16).handle, 100);
    EXPECT_EQ(RowStateForTest(51).handle, 101);
    // Loading again raises the count to 2 and keeps the handle, as the query below confirms with
    // 101.
    EXPECT_EQ(sceSysmoduleLoadModule(0xb), 0);
    EXPECT_EQ(RowStateForTest(51).load_count, 2);
    s32 handle = 0;
    EXPECT_EQ(sceSysmoduleGetModuleHandleInternal(0xb, &handle), 0);
    EXPECT_EQ(handle, 101);
    EXPECT_EQ(sceSysmoduleIsLoaded(0xb), 0);
    EXPECT_EQ(sceSysmoduleIsLoaded(0x8e), ORBIS_SYSMODULE_NOT_LOADED);
    EXPECT_EQ(sceSysmoduleGetModuleHandleInternal(0x8e, &handle), ORBIS_SYSMODULE_NOT_LOADED);
}

TEST_F(SysModule, RefusedAndUnknownIds) {
    // The calls run while this table is being filled, in the order written, so every result is
    // already fixed when the loop compares it.
    struct Case {
        const char* what;
        s32 result;
        s32 expected;
    } cases[] = {
        {"is-loaded 0", sceSysmoduleIsLoaded(0), ORBIS_SYSMODULE_INVALID_ID},
        {"is-loaded-internal high bit only", sceSysmoduleIsLoadedInternal(0x80000000), ORBIS_SYSMODULE_INVALID_ID},
        {"unknown id", sceSysmoduleLoadModule(0x7777), ORBIS_SYSMODULE_INVALID_ID},
        {"debug-only without devkit", sceSysmoduleLoadModuleInternal(0x80000019), ORBIS_SYSMODULE_INVALID_ID},
        {"with-arg flags", sceSysmoduleLoadModuleInternalWithArg(0xb, 0, nullptr, 1, nullptr), ORBIS_SYSMODULE_INVALID_ID},
        {"json on a later SDK", sceSysmoduleLoadModule(0x80), ORBIS_SYSMODULE_INVALID_ID},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    EXPECT_EQ(RowStateForTest(51).load_count, 0); // the refused with-arg call loaded nothing
    ElfInfo::Instance().compiled_sdk_ver = 0x7500000;
    EXPECT_EQ(sceSysmoduleLoadModule(0xb8), ORBIS_SYSMODULE_INVALID_ID);
}

TEST_F(SysModule, DebugModulesWithDevkit) {
    // The same id is refused without the devkit flag, as RefusedAndUnknownIds shows; the flag is
    // the only thing changed here.
    Configure({dir.path(), true, false});
    EXPECT_EQ(sceSysmoduleLoadModuleInternal(0x80000019), 0);
    // A single load reaches three rows, because dependencies are loaded and counted along with the
    // module asked for.
    for (u32 row : {30u, 38u, 37u}) {
        EXPECT_EQ(RowStateForTest(row).load_count, 1) << row;
    }
}

TEST_F(SysModule, SystemModuleFileFromTheSerialFolder) {
    Configure({dir.path(), true, false});
    // With the devkit flag on and this service answering 1, the loader looks for the file name
    // with the longer suffix. That is the only file written here, so the name check at the end
    // proves which one was chosen.
    SetKernelServices({[] { return 1; }, nullptr});
    TestSupport::ModuleSpec spec;
    spec.e_type = 0xFE18;
    spec.module_name = spec.library_name = "libSceGnmDriver";
    spec.segments.push_back({1, 5, 0, {0x31, 0xC0, 0xC3}}); // xor eax, eax; ret
    spec.init = 0;
    const auto built = TestSupport::BuildSelf(spec);
    dir.Write("CUSA09001/libSceGnmDriver_padebugForNeoMode.sprx",
              std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
    // Starts at -1, so the 0 checked below must have been written by the call.
    s32 result = -1;
    EXPECT_EQ(loadModuleInternal(13, 0, nullptr, &result), 0);
    EXPECT_EQ(result, 0);
    // A module loaded from a file carries the linker's index, here 0, and not a placeholder from
    // 100 up.
    EXPECT_EQ(RowStateForTest(13).handle, 0); // the linker's first module
    EXPECT_EQ(Core::GetLinker()->GetModule(0)->name, "libSceGnmDriver_padebugForNeoMode.sprx");
}

TEST_F(SysModule, PreloadAndUnloadReport) {
    preloadModulesForLibkernel();
    EXPECT_EQ(RowStateForTest(34).load_count, 0); // skipped from SDK 2.00 on
    // Clears the counts of the first preload, so the numbers below belong to the run with the
    // older SDK alone.
    ResetForTest();
    ElfInfo::Instance().compiled_sdk_ver = 0x1000000;
    preloadModulesForLibkernel();
    EXPECT_EQ(RowStateForTest(1).load_count, 1);
    EXPECT_EQ(RowStateForTest(1).handle, -1); // counted, not loaded
    EXPECT_EQ(RowStateForTest(12).load_count, 1);
    EXPECT_EQ(RowStateForTest(18).load_count, 0); // debug-only
    EXPECT_EQ(RowStateForTest(34).load_count, 1);
    EXPECT_EQ(RowStateForTest(37).load_count, 0); // before SDK 4.50 only with devkit
    EXPECT_EQ(RowStateForTest(40).load_count, 0); // needs SDK 7.00
    EXPECT_EQ(RowStateForTest(4).load_count, 0);  // the game's libc is missing: silent
    EXPECT_EQ(sceSysmoduleUnloadModule(0xd7), 0); // preloaded once: stays loaded
    EXPECT_EQ(RowStateForTest(34).load_count, 1);
    // Not loaded and invalid are told apart: 0xb is a known id that nothing has loaded here, while
    // 0 names no module.
    EXPECT_EQ(sceSysmoduleUnloadModule(0xb), ORBIS_SYSMODULE_NOT_LOADED);
    EXPECT_EQ(sceSysmoduleUnloadModule(0), ORBIS_SYSMODULE_INVALID_ID);
}

using SysModuleDeathTest = SysModule;

// GoogleTest runs suites whose names end in DeathTest before the others, which is the reason for
// the alias.
TEST_F(SysModuleDeathTest, MissingLibcThatTheGameNeeds) {
    Core::LibcNeededFlag = true;
    // The call runs in a child process, so its exit does not end the test run. The text is matched
    // as a regular expression against what the child wrote to stderr.
    EXPECT_DEATH(preloadModulesForLibkernel(), "libc.prx cannot be loaded, but the guest attempted to use it");
}

TEST_F(SysModule, UnwindInfoHidesGameModuleNames) {
    struct Case {
        const char* name;
        bool hidden;
    } cases[] = {{"libc.sprx", true}, {"libSceFios2.prx", true}, {"libSceFace.prx", true}, {"libkernel.sprx", false}};
    // Static, so the lambda can read it without a capture; the loop sets it before each call.
    static const char* reported = nullptr;
    SetKernelServices({nullptr, [](u64, s32, void* info) {
                           // Plays the kernel's part: clears the 304-byte record and puts the
                           // module name at byte 8.
                           std::memset(info, 0, 304);
                           std::strcpy(static_cast<char*>(info) + 8, reported);
                           return 0;
                       }});
    for (const Case& c : cases) {
        reported = c.name;
        u8 record[304];
        EXPECT_EQ(sceSysmoduleGetModuleInfoForUnwind(0x1000, 0, record), 0);
        // A hidden name is an empty one: its first byte, at offset 8, has been set to zero. The
        // call still answers 0, so the caller sees a module without a name and not an error.
        EXPECT_EQ(record[8] == 0, c.hidden) << c.name;
    }
    SetKernelServices({});
    u8 record[304] = {};
    // With no kernel service installed there is nothing to fill the record, and the call returns
    // an error code instead.
    EXPECT_EQ(sceSysmoduleGetModuleInfoForUnwind(0x1000, 0, record), static_cast<s32>(0x80020003));
}

} // namespace
