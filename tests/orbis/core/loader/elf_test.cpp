/*
 * Checks the module file reader and the decoder for encoded pointers. The reader tests build a
 * module in memory, change bytes where needed, write it to a temporary file and open it, then
 * compare headers, segment bytes and log text. Most cases use the same two-segment module, read as
 * a plain ELF or wrapped as a SELF. The pointer tests work on small byte buffers and also check
 * how far the cursor moves. One test reads real programs and is skipped when they are not present.
 */
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "orbis/core/loader/elf.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace Core::Loader;
using TestSupport::ModuleSpec;

// Each byte is 7 more than the one before, modulo 256, so 256 bytes in a row are all different and
// the sequence then repeats. Seed 1 gives 1, 8, 15, 22 and seed 9 gives 9, 16, 23, 30, which tells
// the two segments apart by their first bytes.
std::vector<u8> Pattern(std::size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<u8>(seed + 7 * i);
    }
    return v;
}

ModuleSpec TwoSegmentSpec() {
    ModuleSpec spec;
    spec.segments.push_back({1, 5, 0, Pattern(0x300, 1)});
    // Only 0x120 of the 0x2000 bytes in memory are stored in the file, so reads from this segment
    // must stay below 0x120.
    spec.segments.push_back({1, 6, 0x4000, Pattern(0x120, 9), 0x2000});
    spec.process_params = std::vector<u8>(0x50, 0);
    const u32 sdk = 0x04508101;
    // The SDK version is a 32-bit value at offset 16 of the process parameters; CompiledSdkVersion
    // has to return exactly this number.
    std::memcpy(spec.process_params->data() + 16, &sdk, 4);
    return spec;
}

// Keeps the temporary folder and the open reader together. Members are destroyed in reverse order,
// so the reader goes first and the folder with its file outlives it.
struct Reader {
    TestSupport::TempDir dir;
    Elf elf;
    explicit Reader(const std::vector<u8>& bytes) {
        const auto path = dir.Write("module.bin", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        elf.Open(path);
    }
};

// The same description is read in both forms with the same calls, so a caller can pass p_offset
// without knowing which form the file has.
TEST(ElfReader, PlainAndSelfReadTheSameSegments) {
    const ModuleSpec spec = TwoSegmentSpec();
    for (const bool self : {false, true}) {
        TestSupport::LogCapture log(Common::Log::Level::Info);
        const auto built = self ? TestSupport::BuildSelf(spec) : TestSupport::BuildElf(spec);
        Reader r(built.bytes);
        EXPECT_EQ(r.elf.IsSelfFile(), self);
        ASSERT_TRUE(r.elf.IsElfFile());
        EXPECT_EQ(r.elf.GetElfHeader().e_type, ET_SCE_DYNEXEC);
        const auto& ph = r.elf.GetProgramHeaders();
        ASSERT_GE(ph.size(), 2u);
        std::vector<u8> seg(0x300);
        // LoadSegment takes a destination address, an offset as written in the program header and
        // a size, and returns the number of bytes copied. In a SELF the offset has to be
        // translated to the place where the segment is really stored.
        EXPECT_EQ(r.elf.LoadSegment(reinterpret_cast<u64>(seg.data()), ph[0].p_offset, 0x300), 0x300u);
        EXPECT_EQ(seg, Pattern(0x300, 1));
        // From the middle of the second segment: same distance behind its stored start.
        std::vector<u8> part(0x20);
        // The offset need not be the start of a segment: 0x100 + 0x20 = 0x120 reads up to exactly
        // the last stored byte.
        EXPECT_EQ(r.elf.LoadSegment(reinterpret_cast<u64>(part.data()), ph[1].p_offset + 0x100, 0x20), 0x20u);
        const auto second = Pattern(0x120, 9);
        EXPECT_EQ(part, std::vector<u8>(second.begin() + 0x100, second.begin() + 0x120));
        EXPECT_EQ(r.elf.CompiledSdkVersion(), 0x04508101u);
        const std::string text = log.Take();
        // The value 0x464c457f is the ELF magic read as a little-endian number. The message must
        // appear for the plain file and must be absent for the SELF, so the result of the search
        // is compared with !self.
        EXPECT_EQ(text.find("Not a SELF file. Magic mismatch current = 0x464c457f expected = 0x1d3d154f") !=
                      std::string::npos,
                  !self)
            << text;
    }
}

// Each case overwrites a few bytes of the ELF header. A rejected field must give its own message
// and no program headers, while cases without a message must still be accepted.
TEST(ElfReader, HeaderChecksAndTheirMessages) {
    struct Case {
        std::size_t offset;
        std::vector<u8> bytes;
        const char* message; // null: accepted
    } cases[] = {
        {0, {0x7F, 'E', 'L', 'G'}, "Not an ELF file magic is wrong!"},
        {4, {1}, "e_ident[EI_CLASS] expected 0x02 is (0x1)"},
        {5, {2}, "e_ident[EI_DATA] expected 0x01 is (0x2)"},
        {6, {0}, "e_ident[EI_VERSION] expected 0x01 is (0x0)"},
        {7, {0}, "e_ident[EI_OSABI] expected 0x09 is (0x0)"},
        {8, {1}, "e_ident[EI_ABIVERSION] expected 0x00 is (0x1)"},
        {16, {0x0C, 0xFE}, "e_type expected 0xFE10 OR 0xFE18 OR 0xfe00 is (0xfe0c)"},
        {16, {0x02, 0x00}, "e_type expected 0xFE10 OR 0xFE18 OR 0xfe00 is (0x2)"},
        {16, {0x00, 0xFE}, nullptr},
        {16, {0x18, 0xFE}, nullptr},
        {18, {0x03, 0x00}, "e_machine expected 0x3E is (0x3)"},
        {20, {2, 0, 0, 0}, "m_elf_header.e_version expected 0x01 is (0x2)"},
        {54, {0x40, 0}, "e_phentsize (64) != sizeof(elf_program_header)"},
        {58, {40, 0}, "e_shentsize (40) != sizeof(elf_section_header)"},
        {58, {0, 0}, nullptr},
    };
    for (const Case& c : cases) {
        for (const bool self : {false, true}) {
            ModuleSpec spec = TwoSegmentSpec();
            // The patch receives the ELF bytes, so one table of offsets serves both forms: in the
            // SELF the same ELF field is changed and not the wrapper around it.
            spec.patch = [&](std::vector<u8>& elf) { std::memcpy(elf.data() + c.offset, c.bytes.data(), c.bytes.size()); };
            TestSupport::LogCapture log(Common::Log::Level::Info);
            Reader r(self ? TestSupport::BuildSelf(spec).bytes : TestSupport::BuildElf(spec).bytes);
            // Opening the file already checks the header, so the message is in the log before
            // IsElfFile is called.
            const std::string text = log.Take();
            // Take has just emptied the log, so this call is what writes the message again for the
            // second Take further down.
            EXPECT_EQ(r.elf.IsElfFile(), c.message == nullptr) << c.offset;
            if (c.message) {
                EXPECT_NE(text.find(std::string("Orbis Loader [2]: ") + c.message), std::string::npos) << text;
                EXPECT_TRUE(r.elf.GetProgramHeaders().empty());
                // Asked again, it logs again.
                EXPECT_NE(log.Take().find(c.message), std::string::npos);
            } else {
                EXPECT_FALSE(r.elf.GetProgramHeaders().empty());
            }
        }
    }
}

TEST(ElfReader, SelfHeaderVariants) {
    const auto self = TestSupport::BuildSelf(TwoSegmentSpec()).bytes;
    {
        // SELF magic with a wrong program type: read as a plain ELF from 0, which it is not.
        auto bytes = self;
        // Byte 9 is the program type and 1 is the accepted value, as in the hand-made header
        // further down.
        bytes[9] = 2;
        TestSupport::LogCapture log(Common::Log::Level::Info);
        Reader r(bytes);
        const std::string text = log.Take();
        EXPECT_NE(text.find("Unknown SELF file"), std::string::npos);
        EXPECT_NE(text.find("Not an ELF file magic is wrong!"), std::string::npos);
        EXPECT_FALSE(r.elf.IsSelfFile());
    }
    {
        TestSupport::LogCapture log(Common::Log::Level::Info);
        // The SELF header is 32 bytes long, so 31 bytes are one too few. The reader then falls
        // back to treating the file as a plain ELF, which fails too.
        Reader r(std::vector<u8>(self.begin(), self.begin() + 31));
        EXPECT_NE(log.Take().find("Orbis Loader [4]: Unable to read self header!"), std::string::npos);
        EXPECT_FALSE(r.elf.IsSelfFile());
        // This call writes the message that the next Take looks for, since the previous Take
        // emptied the log.
        EXPECT_FALSE(r.elf.IsElfFile());
        EXPECT_NE(log.Take().find("Not an ELF file magic is wrong!"), std::string::npos);
    }
    {
        // A missing file leaves a reader without a file; nothing is read.
        Elf elf;
        elf.Open("/nonexistent/module.bin");
        EXPECT_EQ(elf.File(), nullptr);
        EXPECT_FALSE(elf.IsElfFile());
    }
}

// Two entries of the SELF segment table claim program header 1, and the bytes that come back show
// which of them was used.
TEST(ElfReader, FirstBlockedSegmentForAProgramHeaderWins) {
    auto bytes = TestSupport::BuildSelf(TwoSegmentSpec()).bytes;
    // Point the blocked header of program header 1 at a copy holding other bytes, then add an
    // earlier duplicate: the earlier one is used.
    Reader probe(bytes);
    // This refers to the table inside probe, which read its own file. Changing bytes below
    // therefore leaves the entries seen here as they were.
    const auto& segs = probe.elf.GetSegmentHeaders();
    std::size_t second = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (segs[i].IsBlocked() && segs[i].PhdrIndex() == 1) {
            second = i;
        }
    }
    // Index 0 is the unblocked decoy, so 0 can also stand for nothing found.
    ASSERT_NE(second, 0u);
    // Copy entry `second` over the unblocked decoy at index 0 but aim it at the first segment's bytes.
    self_segment_header dup = segs[second];
    // The copy keeps its flags, so it still counts as the blocked entry for program header 1; only
    // the place it reads from changes.
    dup.file_offset = segs[1].file_offset; // segment 1 in table order holds program header 0
    // The segment table begins right after the 32-byte SELF header, so this replaces entry 0 and
    // puts the copy ahead of the original.
    std::memcpy(bytes.data() + 32, &dup, sizeof(dup));
    Reader r(bytes);
    std::vector<u8> out(4);
    // Asks for the second segment. The original entry would give 9, 16, 23, 30; the copy in front
    // gives the first segment's 1, 8, 15, 22.
    r.elf.LoadSegment(reinterpret_cast<u64>(out.data()), r.elf.GetProgramHeaders()[1].p_offset, 4);
    const auto first = Pattern(0x300, 1);
    EXPECT_EQ(out, std::vector<u8>(first.begin(), first.begin() + 4));
}

// The headers can still be read, but without a table there is nothing to tell where a segment is
// stored. LoadSegment then copies nothing and returns 0.
TEST(ElfReader, SelfWithoutSegmentTableCannotCopy) {
    // Segment count 0: the ELF header follows the SELF header directly.
    const auto plain = TestSupport::BuildElf(TwoSegmentSpec()).bytes;
    // All bytes after the ten set below stay zero, and these include the segment count.
    std::vector<u8> bytes(32, 0);
    const u8 head[] = {0x4F, 0x15, 0x3D, 0x1D, 0x00, 0x01, 0x01, 0x12, 0x01, 0x01};
    std::memcpy(bytes.data(), head, sizeof(head));
    bytes.insert(bytes.end(), plain.begin(), plain.end());
    Reader r(bytes);
    ASSERT_TRUE(r.elf.IsSelfFile());
    ASSERT_TRUE(r.elf.IsElfFile());
    EXPECT_EQ(r.elf.GetProgramHeaders().size(), 6u);
    u8 out[4] = {};
    const u64 offset = r.elf.GetProgramHeaders()[0].p_offset;
    EXPECT_EQ(r.elf.LoadSegment(reinterpret_cast<u64>(out), offset, 4), 0u);
    EXPECT_FALSE(r.elf.IsStored(offset, 4));
}

// The encoding byte follows the DWARF exception-header scheme: the low four bits give the format,
// the next three say what the value is relative to, and 0x80 marks an indirect pointer.
TEST(EncodedPointer, FormatsAndApplications) {
    alignas(8) u8 buf[16] = {};
    const s32 minus16 = -16;
    std::memcpy(buf, &minus16, 4);
    const u8* cursor = buf;
    // 0x1B is a signed 4-byte value relative to its own field. The field lies at buf and holds
    // -16, so the result is buf - 16 and the cursor moves on by 4.
    EXPECT_EQ(getEncodedP(cursor, buf + 16, 0x1B, 0), reinterpret_cast<u64>(buf) - 16);
    EXPECT_EQ(cursor, buf + 4);

    // Indirect: the pc-relative result points at a stored value, read where the caller allows.
    alignas(8) u8 ind[16] = {};
    const s32 eight = 8;
    std::memcpy(ind, &eight, 4);
    const u64 target = 0x1122334455667788;
    std::memcpy(ind + 8, &target, 8);
    // Allows only reads that lie fully inside the 16 bytes. Comparing the size with what is left,
    // instead of adding it to the address, avoids an overflow: at offset 8 a read of 8 fits, a
    // read of 9 does not.
    const auto inside_ind = [&](u64 address, u64 size) {
        const u64 start = reinterpret_cast<u64>(ind);
        return address >= start && address - start <= 16 && size <= 16 - (address - start);
    };
    cursor = ind;
    // 0x9B is 0x1B with the indirect bit. The stored 8 leads to ind + 8, and the result is the
    // 64-bit value kept there and not that address.
    EXPECT_EQ(getEncodedP(cursor, ind + 16, 0x9B, 0, inside_ind), target);

    struct Case {
        u8 encoding;
        std::vector<u8> bytes;
        u64 base;
        u64 value;
        std::size_t size;
    } cases[] = {
        {0x02, {0xFE, 0xFF}, 0, 0xFFFE, 2},
        {0x0A, {0xFE, 0xFF}, 0, static_cast<u64>(-2), 2},
        {0x03, {1, 0, 0, 0x80}, 0, 0x80000001, 4},
        {0x0B, {1, 0, 0, 0x80}, 0, 0xFFFFFFFF80000001, 4},
        {0x04, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0x0807060504030201, 8},
        {0x3B, {0x10, 0, 0, 0}, 0x1000, 0x1010, 4},
    };
    // The same bytes are read with and without a sign: FE FF is 0xFFFE as 0x02 but -2 as 0x0A.
    // Encoding 0x3B adds the given base, so 0x10 with base 0x1000 gives 0x1010.
    for (const Case& c : cases) {
        const u8* p = c.bytes.data();
        EXPECT_EQ(getEncodedP(p, c.bytes.data() + c.bytes.size(), c.encoding, c.base), c.value) << int(c.encoding);
        // The cursor must move by the size of the stored field, not by the 8 bytes of the result.
        EXPECT_EQ(p, c.bytes.data() + c.size);
    }
}

// Encodings this reader cannot resolve, fields past the end and indirect pointers outside what
// the caller allows give nothing and leave the cursor where it was.
TEST(EncodedPointer, UnreadablePointersGiveNothing) {
    // The buffer always has 16 bytes; the available count only moves the end passed to the
    // decoder, so the short cases test its bounds check without reading outside the array.
    alignas(8) u8 buf[16] = {};
    const auto nowhere = [](u64, u64) { return false; };
    struct Case {
        u8 encoding;
        std::size_t available;
        const char* what;
    } cases[] = {
        {0x33, 16, "data-relative without a base"},
        {0x01, 16, "unknown format 1"},
        {0x09, 16, "unknown format 9"},
        {0x23, 16, "text-relative"},
        {0x43, 16, "function-relative"},
        {0x53, 16, "aligned"},
        {0x63, 16, "unknown application 6"},
        {0x03, 3, "4-byte field with 3 bytes left"},
        {0x04, 7, "8-byte field with 7 bytes left"},
        {0x0A, 1, "2-byte field with 1 byte left"},
        {0x83, 16, "indirect pointer outside the allowed memory"},
    };
    for (const Case& c : cases) {
        const u8* p = buf;
        EXPECT_FALSE(getEncodedP(p, buf + c.available, c.encoding, 0, nowhere).has_value()) << c.what;
        // An unmoved cursor lets the caller tell where the unreadable pointer began.
        EXPECT_EQ(p, buf) << c.what;
    }
    // Without a predicate an indirect pointer is never read.
    const u8* p = buf;
    // The same encoding as the last case above, but with the predicate left out, so omitting it
    // means refusing and not allowing everything.
    EXPECT_FALSE(getEncodedP(p, buf + 16, 0x83, 0).has_value());
}

TEST(ElfReader, RealHomebrewModules) {
    const std::filesystem::path dir = std::filesystem::path(ZEPH_HOMEBREW_DIR) / "ps4quake";
    // The programs are optional, so a missing folder skips the test instead of failing it.
    if (!std::filesystem::exists(dir / "eboot.bin")) {
        GTEST_SKIP() << "no homebrew program";
    }
    struct Case {
        const char* file;
        u16 type;
    } cases[] = {{"eboot.bin", ET_SCE_DYNEXEC}, {"sce_module/libc.prx", ET_SCE_DYNAMIC},
                 {"sce_module/libSceFios2.prx", ET_SCE_DYNAMIC}};
    for (const Case& c : cases) {
        Elf elf;
        elf.Open(dir / c.file);
        ASSERT_TRUE(elf.IsSelfFile()) << c.file;
        ASSERT_TRUE(elf.IsElfFile()) << c.file;
        EXPECT_EQ(elf.GetElfHeader().e_type, c.type);
        bool dynamic = false;
        for (const auto& p : elf.GetProgramHeaders()) {
            // Segments without stored bytes are passed over, since there is nothing in the file to
            // copy for them.
            if ((p.p_type == PT_LOAD || p.p_type == PT_DYNAMIC || p.p_type == PT_SCE_DYNLIBDATA) && p.p_filesz) {
                // The source is asserted first, so a failure names the file and the segment type
                // before any copy is tried.
                ASSERT_TRUE(elf.FindSegmentSource(p.p_offset)) << c.file << " " << ProgramTypeName(p.p_type);
                std::vector<u8> bytes(p.p_filesz);
                EXPECT_EQ(elf.LoadSegment(reinterpret_cast<u64>(bytes.data()), p.p_offset, p.p_filesz), p.p_filesz);
                dynamic |= p.p_type == PT_DYNAMIC;
            }
        }
        // Shows that the loop above did reach a dynamic segment with content, since the flag is
        // set only after such a segment was read.
        EXPECT_TRUE(dynamic) << c.file;
    }
    Elf eboot;
    eboot.Open(dir / "eboot.bin");
    // Only a value other than 0 is expected, because the exact version depends on the program that
    // is installed.
    EXPECT_NE(eboot.CompiledSdkVersion(), 0u);
}

TEST(ElfReader, ProgramTypeNames) {
    EXPECT_EQ(ProgramTypeName(PT_SCE_RELRO), "SCE Read-Only After Relocation");
    EXPECT_EQ(ProgramTypeName(PT_GNU_STACK), "GNU Stack (executability)");
    // A type that is not in the list gets a fixed text, so callers can print the name without
    // checking the type first.
    EXPECT_EQ(ProgramTypeName(0x12345), "Unknown Section");
}

} // namespace
