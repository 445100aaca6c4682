// Damaged or hostile modules are refused with a message naming the fault; nothing is written
// outside the module's image.
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "linker_fixture.h"

namespace {

using namespace LinkerTest;
using TestSupport::ModuleSpec;

// Smallest module that the cases start from: one loadable, writable but not executable segment at
// address 0 with 0x40 bytes, and one import. Each call returns a fresh spec, so what one case
// changes cannot reach another.
ModuleSpec Base() {
    ModuleSpec spec;
    spec.e_type = 0xFE18;
    spec.segments.push_back({1, 6, 0, std::vector<u8>(0x40, 0)});
    spec.imports.push_back({"importNID00", "libX", "libX", 2, 0x8});
    return spec;
}

using HostileModule = LinkerFixture;

// The refusal's message, or empty when the load and relocation went through.
std::string RefusalOf(const std::function<void()>& load) {
    // Only ModuleRefused counts as a refusal; another exception type passes through and fails the
    // test.
    try {
        load();
    } catch (const Core::ModuleRefused& e) {
        return e.what();
    }
    // Since the expected messages are not empty, searching this empty string finds nothing, so a
    // module that loads by mistake fails its case.
    return {};
}

// Each case spoils one thing in a module that is otherwise sound and expects part of the refusal's
// text. The relocate flag marks faults that show only when relocations are applied, after a load
// that succeeds.
TEST_F(HostileModule, RefusedWithNamedFault) {
    struct Case {
        const char* what;
        std::function<std::vector<u8>()> build;
        bool relocate;
        const char* message;
    } cases[] = {
        {"relocation outside the image",
         [] {
             ModuleSpec s = Base();
             // Type 8 is the x86-64 relative relocation, which needs no symbol, so the target
             // address is the only thing that can be refused.
             s.relocations.push_back({0x100000, 8, 0, 0});
             return TestSupport::BuildElf(s).bytes;
         },
         true, "relocation target 0x100000 outside its image"},
        {"relocation straddling the image end",
         [] {
             ModuleSpec s = Base();
             // The 0x40-byte segment occupies a whole 0x4000 page. An 8-byte write at 0x3FFC
             // starts inside it but ends at 0x4004, so checking the start address alone would let
             // it through.
             s.relocations.push_back({0x3FFC, 8, 0, 0});
             return TestSupport::BuildElf(s).bytes;
         },
         true, "relocation target 0x3ffc outside its image"},
        {"relocation into the unmapped gap between segments",
         [] {
             ModuleSpec s = Base();
             // With segments at 0 and 0x8000, address 0x4000 lies between the image's lowest and
             // highest addresses yet belongs to neither segment. A check against the overall span
             // would accept it.
             s.segments.push_back({1, 6, 0x8000, std::vector<u8>(0x40, 0)});
             s.relocations.push_back({0x4000, 8, 0, 0});
             return TestSupport::BuildElf(s).bytes;
         },
         true, "relocation target 0x4000 outside its image"},
        {"symbol index out of range",
         [] {
             ModuleSpec s = Base();
             // The target 0x10 is inside the segment, so only the symbol index is wrong. Type 6
             // stores a symbol's address and therefore has to look the symbol up.
             s.relocations.push_back({0x10, 6, 50, 0});
             return TestSupport::BuildElf(s).bytes;
         },
         true, "symbol index 50 out of range"},
        {"string offset past the table",
         [] {
             auto built = TestSupport::BuildElf(Base());
             const u32 bad = 0x7FFFFFF0;
             // Symbol entries are 24 bytes long and begin with their 4-byte name offset; adding 24
             // skips the null symbol and hits the first real one.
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
             // The file part grows to 0x200 bytes while the memory size stays 0x100, so copying
             // all of it would run 0x100 bytes past the segment.
             s.segments[0].memsz = 0x100;
             s.segments[0].align = 0;
             return TestSupport::BuildElf(s).bytes;
         },
         false, "stores 0x200 bytes but is only 0x100 long"},
        {"segment beyond any image",
         [] {
             ModuleSpec s = Base();
             // The address is a multiple of 0x4000, so it cannot be refused for alignment; only
             // its place near the top of the 64-bit range is at fault.
             s.segments[0].vaddr = 0xFFFFFFFFFFFF0000;
             return TestSupport::BuildElf(s).bytes;
         },
         false, "lies outside any image"},
        {"truncated file",
         [] {
             auto bytes = TestSupport::BuildElf(Base()).bytes;
             u64 offset;
             // In a plain ELF the program headers here follow the 64-byte file header, and the
             // file offset is 8 bytes into each. Keeping 0x10 of the segment's 0x40 bytes leaves
             // the headers whole and cuts only the data.
             std::memcpy(&offset, bytes.data() + 64 + 8, 8); // first segment's file offset
             bytes.resize(offset + 0x10);
             return bytes;
         },
         false, "segment truncated"},
    };
    for (const Case& c : cases) {
        const auto bytes = c.build();
        // The case name doubles as the file name, so it must be unique and free of path
        // separators.
        const auto path = dir.Write(std::string(c.what) + ".prx",
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const std::string refusal = RefusalOf([&] {
            const s32 index = linker->LoadModule(path, true);
            if (c.relocate && index >= 0) {
                // Relocates just this module: the linker is shared by the whole loop, and
                // RelocateAll could also reach modules from earlier cases.
                linker->Relocate(linker->GetModule(index));
            }
        });
        EXPECT_NE(refusal.find(c.message), std::string::npos) << c.what << ": " << refusal;
    }
}

// The name carries a library id and a module id after its # signs, and Z belongs to no library
// that Base declares. Info 0x03 means local binding and section type, a symbol that is never
// imported, yet its ids must still resolve during the load.
TEST_F(HostileModule, UnknownLibraryIdIsRefusedEvenWhenFiltered) {
    ModuleSpec s = Base();
    s.raw_symbols.push_back({"someNID0000#Z#A", 0x03, 0}); // local section symbol, still checked
    const auto built = TestSupport::BuildElf(s);
    const auto path = dir.Write("badlib.prx", std::string_view(reinterpret_cast<const char*>(built.bytes.data()),
                                                               built.bytes.size()));
    EXPECT_NE(RefusalOf([&] { linker->LoadModule(path, true); }).find("Unable to find library and module"),
              std::string::npos);
}

constexpr u32 kEhFrameHeader = 0x6474E550;

// An exception-frame header: version 1, the frame pointer in `encoding` holding `field`, no
// count and no table.
std::vector<u8> EhHeader(u8 encoding, s32 field) {
    // The frame pointer field starts at byte 4. With the header at 0x20 the field is at 0x24, the
    // address that pc-relative encodings count from.
    std::vector<u8> bytes = {1, encoding, 0xFF, 0xFF, 0, 0, 0, 0};
    std::memcpy(bytes.data() + 4, &field, 4);
    return bytes;
}

// Sets one field (byte offset inside the program header) of every program header of `type`.
void PatchPhdrs(TestSupport::BuiltModule& built, u32 type, std::size_t field, u64 value) {
    u64 phoff;
    u16 phnum;
    // Offsets 32 and 56 are the program header table's position and entry count in a 64-bit ELF
    // header. Both are read relative to elf_offset, so the ELF need not start at the first byte of
    // the file.
    std::memcpy(&phoff, built.bytes.data() + built.elf_offset + 32, 8);
    std::memcpy(&phnum, built.bytes.data() + built.elf_offset + 56, 2);
    for (u16 i = 0; i < phnum; ++i) {
        u8* phdr = built.bytes.data() + built.elf_offset + phoff + 56 * i;
        u32 t;
        std::memcpy(&t, phdr, 4);
        if (t == type) {
            // Eight bytes are written, so field must name a 64-bit member. The 4-byte flags at
            // offset 4 cannot be set this way without also overwriting half of the file offset
            // that follows.
            std::memcpy(phdr + field, &value, 8);
        }
    }
}
// Byte offsets of the virtual address and the file size within a 56-byte ELF64 program header, for
// use as PatchPhdrs' field.
constexpr std::size_t kVaddr = 16, kFilesz = 32;

// Base() with an exception-frame header inside its first segment at 0x20.
ModuleSpec WithEhHeader(std::vector<u8> header) {
    ModuleSpec s = Base();
    // The header is placed in the loadable segment as well, because its own program header only
    // describes memory that another segment maps. It must fit in the 0x20 bytes left after offset
    // 0x20.
    std::copy(header.begin(), header.end(), s.segments[0].bytes.begin() + 0x20);
    s.segments.push_back({kEhFrameHeader, 4, 0x20, header, 0, 4});
    return s;
}

// Layouts whose headers would make the loader read or map memory the module never mapped, or
// size buffers from numbers the file does not back: each is a refusal naming the fault, and no
// module is added.
TEST_F(HostileModule, HostileLayoutsAreNamedRefusals) {
    // Unlike the first table, these builders return the whole BuiltModule, so they can use its
    // offsets and produce SELF files too. Every fault here must be caught by LoadModule itself,
    // before any relocation.
    struct Case {
        const char* what;
        std::function<TestSupport::BuiltModule()> build;
        const char* message;
    } cases[] = {
        {"exception-frame header in a segment whose type was nulled",
         [] {
             ModuleSpec s = Base();
             const auto header = EhHeader(0x1B, 0);
             // Type 0 marks an unused program header, which is not mapped. The bytes at 0x4000 are
             // in the file, but the only loadable segment ends at that address.
             s.segments.push_back({0, 4, 0x4000, header, 0, 0x4000});
             s.segments.push_back({kEhFrameHeader, 4, 0x4000, header, 0, 4});
             return TestSupport::BuildElf(s);
         },
         "exception-frame header at 0x4000 of 0x8 bytes outside the mapped segments"},
        {"far dynamic segment with the exception-frame header at the same address",
         [] {
             auto built = TestSupport::BuildElf(WithEhHeader(EhHeader(0x1B, 0)));
             // Both headers move to the same far address, so the exception-frame header lies
             // within the dynamic segment's range. That must not count as mapped, since only
             // loadable segments are.
             PatchPhdrs(built, 2, kVaddr, 0x7F0000000000);
             PatchPhdrs(built, kEhFrameHeader, kVaddr, 0x7F0000000000);
             return built;
         },
         "exception-frame header at 0x7f0000000000"},
        {"indirect frame pointer into the gap between segments",
         [] {
             // Encoding 0x9B is indirect, pc-relative, signed 4-byte. The field at 0x24 plus
             // 0x4000 - 0x24 gives 0x4000, the first byte of the gap below the segment at 0x8000,
             // and the loader would have to read the real pointer from there.
             ModuleSpec s = WithEhHeader(EhHeader(0x9B, 0x4000 - 0x24));
             s.segments.push_back({1, 6, 0x8000, std::vector<u8>(0x40, 0)});
             return TestSupport::BuildElf(s);
         },
         "frame pointer with encoding 0x9b cannot be read"},
        {"indirect frame pointer to the host's memory",
         [] { return TestSupport::BuildElf(WithEhHeader(EhHeader(0x83, 0x1000))); },
         "frame pointer with encoding 0x83 cannot be read"},
        {"text-relative frame pointer", [] { return TestSupport::BuildElf(WithEhHeader(EhHeader(0x2B, 0))); },
         "frame pointer with encoding 0x2b cannot be read"},
        {"function-relative frame pointer", [] { return TestSupport::BuildElf(WithEhHeader(EhHeader(0x4B, 0))); },
         "frame pointer with encoding 0x4b cannot be read"},
        {"aligned frame pointer", [] { return TestSupport::BuildElf(WithEhHeader(EhHeader(0x5B, 0))); },
         "frame pointer with encoding 0x5b cannot be read"},
        {"unknown pointer format", [] { return TestSupport::BuildElf(WithEhHeader(EhHeader(0x07, 0))); },
         "frame pointer with encoding 0x7 cannot be read"},
        {"frame pointer field past the header's end",
         [] {
             auto built = TestSupport::BuildElf(WithEhHeader(EhHeader(0x04, 0)));
             // Encoding 0x04 is an absolute 8-byte value starting at header byte 4, so it needs a
             // header of at least 12 bytes.
             PatchPhdrs(built, kEhFrameHeader, 40, 6); // p_memsz: 2 of the 8 field bytes
             return built;
         },
         "frame pointer with encoding 0x4 cannot be read"},
        {"SELF segment entry that stores no program header",
         [] {
             auto built = TestSupport::BuildSelf(Base());
             u16 count;
             std::memcpy(&count, built.bytes.data() + 24, 2);
             for (u16 i = 0; i < count; ++i) {
                 const u64 flags = 0x800 | (u64{63} << 20); // blocked, program header 63 of a few
                 // Every entry is redirected, so none leads to the bytes of a real program header
                 // and the segments' contents cannot be found.
                 std::memcpy(built.bytes.data() + 32 + 32 * i, &flags, 8);
             }
             return built;
         },
         "segment truncated"},
        {"unaligned segment address",
         [] {
             ModuleSpec s = Base();
             s.segments[0].vaddr = 0x4010;
             return TestSupport::BuildElf(s);
         },
         "segment address 0x4010 is not page-aligned"},
        {"segment over the flexible memory budget",
         [] {
             ModuleSpec s = Base();
             // The file still stores only 0x40 bytes; it is the memory size alone that asks for
             // too much.
             s.segments[0].memsz = 0x30000000; // the fixture's budget is 0x20000000
             return TestSupport::BuildElf(s);
         },
         "segment at 0x0 of 0x30000000 bytes could not be mapped"},
        {"dynamic segment larger than the file",
         [] {
             auto built = TestSupport::BuildElf(Base());
             PatchPhdrs(built, 2, kFilesz, 0xFFFFFFFF);
             return built;
         },
         "segment truncated: fewer than 0xffffffff bytes"},
        {"dynamic library data larger than the file",
         [] {
             auto built = TestSupport::BuildElf(Base());
             PatchPhdrs(built, 0x61000000, kFilesz, 0xFFFFFFF0);
             return built;
         },
         "segment truncated: fewer than 0xfffffff0 bytes"},
        {"executable entered in a data segment",
         [] {
             ModuleSpec s = Base();
             s.e_type = 0xFE10;
             // Address 0x10 is mapped, but the segment's flags 6 allow reading and writing only,
             // so being inside the image is not enough for an entry point.
             s.entry = 0x10;
             return TestSupport::BuildElf(s);
         },
         "entry point 0x10 lies in no executable segment"},
        {"executable entered past the end of its code",
         [] {
             ModuleSpec s = Base();
             s.e_type = 0xFE10;
             s.segments.push_back({1, 5, 0x4000, ReturnImm(0)});
             // ReturnImm(0) is 6 bytes long, so the entry is 0x4006, one past the last code byte.
             // The limit is the end of the segment's code, not of the page that holds it.
             s.entry = 0x4000 + ReturnImm(0).size();
             return TestSupport::BuildElf(s);
         },
         "entry point 0x4006 lies in no executable segment"},
        {"fixed-address executable entered in a data segment",
         [] {
             ModuleSpec s = Base();
             s.e_type = 0xFE00;
             // 0x400000 is the lowest address allowed for a fixed-address executable, so this
             // module passes the placement check and is refused for its entry point, which misses
             // the code at 0x404000.
             s.segments[0].vaddr = 0x400000;
             s.segments.push_back({1, 5, 0x404000, ReturnImm(0)});
             s.entry = 0x400000;
             return TestSupport::BuildElf(s);
         },
         "entry point 0x400000 lies in no executable segment"},
        {"fixed-address executable linked below the executable area",
         [] {
             ModuleSpec s = Base();
             s.e_type = 0xFE00;
             // Flags 5 make the segment readable and executable, leaving its address 0, below
             // 0x400000, as the fault.
             s.segments[0].flags = 5;
             return TestSupport::BuildElf(s);
         },
         "fixed-address executable linked at 0x0, below the executable area at 0x400000"},
        {"TLS memory size that wraps in 32 bits when aligned",
         [] {
             ModuleSpec s = Base();
             // Rounding 0xFFFFFFF9 up to 16 gives 0x100000000, which is 0 in 32 bits: a block of
             // no size that would still receive 8 initial bytes.
             s.tls = TestSupport::ModuleTls{std::vector<u8>(8, 1), 0xFFFFFFF9, 16};
             return TestSupport::BuildElf(s);
         },
         "TLS segment of 0xfffffff9 bytes"},
        {"TLS memory size past 4 GiB",
         [] {
             ModuleSpec s = Base();
             // Cut to 32 bits this size would be 0x10, a believable value with room for the 8
             // initial bytes, so it has to be checked at full width.
             s.tls = TestSupport::ModuleTls{std::vector<u8>(8, 1), 0x100000010, 16};
             return TestSupport::BuildElf(s);
         },
         "TLS segment of 0x100000010 bytes"},
    };
    for (const Case& c : cases) {
        const auto built = c.build();
        const auto path = Write(std::string(c.what) + ".prx", built);
        // Counted anew for each case because the linker lives through the whole loop; a refused
        // load must leave the count as it was.
        const std::size_t before = linker->ModuleCount();
        const std::string refusal = RefusalOf([&] { linker->LoadModule(path, true); });
        EXPECT_NE(refusal.find(c.message), std::string::npos) << c.what << ": " << refusal;
        EXPECT_EQ(linker->ModuleCount(), before) << c.what;
    }
}

// A well-formed header in a mapped segment, with an indirect pointer into mapped memory, loads.
TEST_F(HostileModule, ExceptionFrameHeaderInsideTheImageLoads) {
    // Counterpart to the refusals: the field at 0x24 plus 0x0C points to 0x30, inside the
    // segment's 0x40 bytes, so the same encoding 0x9B can be followed. It guards against checks
    // that refuse every indirect pointer.
    const auto built = TestSupport::BuildElf(WithEhHeader(EhHeader(0x9B, 0x30 - 0x24)));
    const s32 index = linker->LoadModule(Write("good.prx", built), true);
    ASSERT_GE(index, 0);
    EXPECT_EQ(linker->GetModule(index)->eh_frame_hdr_addr, 0x20u);
}

// A file that is no module at all is refused with an error the caller reports; it does not end
// the process.
TEST_F(HostileModule, NotAModuleFile) {
    // At 200 bytes the file is longer than an ELF header, so it is the content that gets it
    // rejected, not its length.
    const auto path = dir.Write("junk.prx", std::string(200, 'x'));
    TestSupport::LogCapture log(Common::Log::Level::Error);
    // The result is -1 rather than a ModuleRefused exception, which would escape here and fail the
    // test. Callers therefore have two kinds of failure to handle.
    EXPECT_EQ(linker->LoadModule(path, true), -1);
    EXPECT_NE(log.Take().find("is not valid ELF file"), std::string::npos);
}

} // namespace
