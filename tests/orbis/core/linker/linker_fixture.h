#pragma once
// A fresh memory manager and linker per test, and helpers to write and load synthetic modules.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "orbis/core/linker/linker.h"
#include "orbis/core/memory/memory_manager.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"

namespace LinkerTest {

class LinkerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Core::MemoryConfig config;
        config.compiled_sdk_version = 0x5000000;
        memory = Core::MemoryManager::CreateInstance(config);
        memory->SetupMemoryRegions(0x20000000, true, true);
        linker = Core::CreateLinker();
    }
    std::filesystem::path Write(const std::string& name, const TestSupport::BuiltModule& built) {
        return dir.Write(name, std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
    }
    Core::Module* Load(const std::string& name, const TestSupport::ModuleSpec& spec, bool self = true) {
        const s32 index = linker->LoadModule(Write(name, self ? TestSupport::BuildSelf(spec) : TestSupport::BuildElf(spec)));
        EXPECT_GE(index, 0);
        return index >= 0 ? linker->GetModule(index) : nullptr;
    }
    static u64 Read64(u64 address) {
        u64 v;
        std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
        return v;
    }

    TestSupport::TempDir dir;
    Core::MemoryManager* memory = nullptr;
    Core::Linker* linker = nullptr;
};

// Runs `body` in a freshly started copy of the test binary. Patch records of modules are never
// removed, so a test that patches code at an address an earlier test used needs a new process.
template <typename Body>
void InFreshProcess(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// x86-64 code: `mov eax, imm32; ret`.
inline std::vector<u8> ReturnImm(u32 value) {
    std::vector<u8> code = {0xB8, 0, 0, 0, 0, 0xC3};
    std::memcpy(code.data() + 1, &value, 4);
    return code;
}

} // namespace LinkerTest
