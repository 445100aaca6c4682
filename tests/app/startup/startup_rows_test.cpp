// The libraries' body lists against the start-up's steps: a library the steps do not name (or a
// row under a misspelt library name) would leave its imports unresolved without a word.
#include <gtest/gtest.h>

#include "app/startup/registry.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/hle_table.h"

namespace {

TEST(StartupRegistration, EveryBodyTheLibrariesHandInIsRegistered) {
    ElfInfo& info = ElfInfo::Create();
    info.compiled_sdk_ver = 0x4508101;
    info.filled = true;
    Zeph::HleRegistrars regs;
    regs.bodies = Zeph::StartupRegistrars().bodies;
    Core::Loader::SymbolsResolver r;
    Zeph::RegisterStartupLibraries(&r, regs);
    std::size_t bodies = 0;
    for (const auto& list : regs.bodies) {
        for (const Core::HleBody& body : list) {
            ++bodies;
            const Core::HleTableRow* row = Core::FindHleRow(body.library, body.name);
            ASSERT_TRUE(row) << body.library << " " << body.name;
            const auto found = r.FindSymbolForTest({row->nid, "", row->library, 1, row->module, body.type});
            ASSERT_TRUE(found) << body.library << " " << body.name;
            EXPECT_EQ(found->address, body.address) << body.library << " " << body.name;
        }
    }
    EXPECT_EQ(r.Size(), bodies);
}

} // namespace
