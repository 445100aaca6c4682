#pragma once
// The process and information calls as the game reaches them: bodies registered by NID into a
// registry of their own, and found again through their platform name, library and module.
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/kernel/process/process.h"
#include "support/registered_entry.h"

class ProcessCalls : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        ElfInfo& info = ElfInfo::Create();
        info.filled = true;
        info.game_serial = "CUSA09002";
        info.compiled_sdk_ver = 0x4508101;
        Core::RegisterHleBodies(&resolver, Libraries::Kernel::ProcessHleBodies());
        Core::RegisterHleBodies(&resolver, Libraries::Kernel::KernelInfoHleBodies());
        Libraries::Kernel::ConfigureProcess({});
    }

    template <typename F>
    F* Entry(const char* name, const char* library = "libkernel") const {
        F* entry = TestSupport::RegisteredEntry<F>(resolver, name, library, "libkernel");
        EXPECT_TRUE(entry) << name << " in " << library;
        return entry;
    }

    Core::Loader::SymbolsResolver resolver;
};
