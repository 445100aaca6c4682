// Damaged or hostile modules are refused with a message naming the fault; nothing is written
// outside the module's image.
#include <cstring>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "linker_fixture.h"

namespace {

using namespace LinkerTest;
using TestSupport::ModuleSpec;

ModuleSpec Base() {
    ModuleSpec spec;
    spec.e_type = 0xFE18;
    spec.segments.push_back({1, 6, 0, std::vector<u8>(0x40, 0)});
    spec.imports.push_back({"importNID00", "libX", "libX", 2, 0x8});
    return spec;
}

using HostileModuleDeathTest = LinkerFixture;

TEST_F(HostileModuleDeathTest, RefusedWithNamedFault) {
    struct Case {
        const char* what;
        std::function<std::vector<u8>()> build;
        bool relocate;
        const char* message;
    } cases[] = {
        {"relocation outside the image",
         [] {
             ModuleSpec s = Base();
             s.relocations.push_back({0x100000, 8, 0, 0});
             return TestSupport::BuildElf(s).bytes;
         },
         true, "relocation target 0x100000 outside its image"},
        {"relocation straddling the image end",
         [] {
             ModuleSpec s = Base();
             s.relocations.push_back({0x3FFC, 8, 0, 0});
             return TestSupport::BuildElf(s).bytes;
         },
         true, "relocation target 0x3ffc outside its image"},
        {"relocation into the unmapped gap between segments",
         [] {
             ModuleSpec s = Base();
             s.segments.push_back({1, 6, 0x8000, std::vector<u8>(0x40, 0)});
             s.relocations.push_back({0x4000, 8, 0, 0});
             return TestSupport::BuildElf(s).bytes;
         },
         true, "relocation target 0x4000 outside its image"},
        {"symbol index out of range",
         [] {
             ModuleSpec s = Base();
             s.relocations.push_back({0x10, 6, 50, 0});
             return TestSupport::BuildElf(s).bytes;
         },
         true, "symbol index 50 out of range"},
        {"string offset past the table",
         [] {
             auto built = TestSupport::BuildElf(Base());
             const u32 bad = 0x7FFFFFF0;
             std::memcpy(built.bytes.data() + built.dynlib_offset + built.symtab_offset + 24, &bad, 4);
             return built.bytes;
         },
         false, "string offset 0x7ffffff0 past the string table"},
        {"symbol table past the data",
         [] {
             ModuleSpec s = Base();
             s.extra_dynamic.push_back({0x6100003F, 0x100000});
             return TestSupport::BuildElf(s).bytes;
         },
         false, "symbol table at"},
        {"file part larger than the segment",
         [] {
             ModuleSpec s = Base();
             s.segments[0].bytes.resize(0x200);
             s.segments[0].memsz = 0x100;
             s.segments[0].align = 0;
             return TestSupport::BuildElf(s).bytes;
         },
         false, "stores 0x200 bytes but is only 0x100 long"},
        {"segment beyond any image",
         [] {
             ModuleSpec s = Base();
             s.segments[0].vaddr = 0xFFFFFFFFFFFF0000;
             return TestSupport::BuildElf(s).bytes;
         },
         false, "lies outside any image"},
        {"truncated file",
         [] {
             auto bytes = TestSupport::BuildElf(Base()).bytes;
             u64 offset;
             std::memcpy(&offset, bytes.data() + 64 + 8, 8); // first segment's file offset
             bytes.resize(offset + 0x10);
             return bytes;
         },
         false, "segment truncated"},
    };
    for (const Case& c : cases) {
        const auto bytes = c.build();
        const auto path = dir.Write(std::string(c.what) + ".prx",
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        EXPECT_DEATH(
            {
                const s32 index = linker->LoadModule(path, true);
                if (c.relocate && index >= 0) {
                    linker->RelocateAll();
                }
            },
            c.message)
            << c.what;
    }
}

TEST_F(HostileModuleDeathTest, UnknownLibraryIdIsFatalEvenWhenFiltered) {
    ModuleSpec s = Base();
    s.raw_symbols.push_back({"someNID0000#Z#A", 0x03, 0}); // local section symbol, still checked
    const auto built = TestSupport::BuildElf(s);
    const auto path = dir.Write("badlib.prx", std::string_view(reinterpret_cast<const char*>(built.bytes.data()),
                                                               built.bytes.size()));
    EXPECT_DEATH(linker->LoadModule(path, true), "Unable to find library and module");
}

// A file that is no module at all is refused with an error the caller reports; it does not end
// the process.
TEST_F(HostileModuleDeathTest, NotAModuleFile) {
    const auto path = dir.Write("junk.prx", std::string(200, 'x'));
    TestSupport::LogCapture log(Common::Log::Level::Error);
    EXPECT_EQ(linker->LoadModule(path, true), -1);
    EXPECT_NE(log.Take().find("is not valid ELF file"), std::string::npos);
}

} // namespace
