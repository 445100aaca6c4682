#pragma once
// A fresh memory manager and linker per test, and helpers to write and load synthetic modules.
#include <cstring>
#include <gtest/gtest.h>

#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/memory/memory_manager.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"

namespace LinkerTest {

class LinkerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The guest memory of the previous test's modules is gone with its memory manager, so
        // their patch records must not carry over to modules loaded at the same bases.
        Core::ForgetModulePatchStatesForTest();
        Core::RedZonePatchMode = 0; // a test that failed while patching leaves it on
        Core::MemoryConfig config;
        config.compiled_sdk_version = 0x5000000;
        memory = Core::MemoryManager::CreateInstanceForTest(config);
        memory->SetupMemoryRegions(0x20000000, true, true);
        linker = Core::CreateLinkerForTest();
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

// x86-64 code: `mov eax, imm32; ret`.
inline std::vector<u8> ReturnImm(u32 value) {
    std::vector<u8> code = {0xB8, 0, 0, 0, 0, 0xC3};
    std::memcpy(code.data() + 1, &value, 4);
    return code;
}

} // namespace LinkerTest
