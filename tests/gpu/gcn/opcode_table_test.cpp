// The opcode tables against the assembler: every assembler-made row of the words tables decodes to
// an opcode whose mnemonic is the row's own, and the table flags the passes rely on hold for them.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "gpu/gcn/instruction.h"
#include "gpu/gcn/opcodes.h"

namespace {

// One usable line of a words table, as AssembledRows parses it: the instruction's words in the
// order written, and its mnemonic without operands or encoding suffix. The file name serves only
// to locate a failure.
struct AssembledRow {
    std::string file;
    std::vector<u32> words;
    std::string mnemonic;
};

// Each table line is split at its first semicolon: hex words to the left, assembly text to the
// right. A line such as "7E000280 ; v_mov_b32_e32 v0, 0" would give words {0x7E000280} and
// mnemonic "v_mov_b32".
std::vector<AssembledRow> AssembledRows() {
    std::vector<AssembledRow> rows;
    for (const char* file : {"gcn_words.txt", "buffer/buffer_words.txt", "export/export_words.txt",
                             "image/image_words.txt", "run/run_words.txt"}) {
        std::ifstream in(std::string(ZEPH_SOURCE_DIR) + "/tests/gpu/gcn/" + file);
        // A file that can't be opened fails the test here, but reading goes on: getline then
        // yields nothing and the next file is tried. The fatal ASSERT form returns without a
        // value, so it can't be used in a function that returns rows.
        EXPECT_TRUE(in.good()) << file;
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t semicolon = line.find(';');
            if (line.empty() || line[0] == '#' || semicolon == std::string::npos) {
                continue;
            }
            std::istringstream words(line.substr(0, semicolon));
            std::istringstream assembly(line.substr(semicolon + 1));
            AssembledRow row{file, {}, {}};
            // Extraction stops at whitespace, so the operands are left behind. With nothing after
            // the semicolon the mnemonic stays empty and the row is dropped below.
            assembly >> row.mnemonic;
            std::string w;
            words >> w;
            // Hand-made words and rows of codes the assembler has no text for are not its spelling.
            if (w.empty() || w[0] == '!' || row.mnemonic.empty() || row.mnemonic[0] == '<') {
                continue;
            }
            // The first word was already taken from the stream for the checks above, so it is
            // stored before the next one is read.
            do {
                row.words.push_back(static_cast<u32>(std::stoul(w, nullptr, 16)));
            } while (words >> w);
            for (const char* suffix : {"_e32", "_e64"}) {
                if (row.mnemonic.ends_with(suffix)) {
                    // Both suffixes are four characters long.
                    row.mnemonic.resize(row.mnemonic.size() - 4);
                }
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

TEST(GcnOpcodes, MnemonicsAreTheAssemblers) {
    const std::vector<AssembledRow> rows = AssembledRows();
    // Without a floor on the row count, missing or wrongly parsed tables would leave the loop
    // little or nothing to check and it would pass.
    ASSERT_GT(rows.size(), 300u);
    for (const AssembledRow& row : rows) {
        if (row.mnemonic == "s_swappc_b64") {
            continue; // decoding splices the fetch shader in its place
        }
        // The rows are const, so the terminator goes on a copy.
        std::vector<u32> code = row.words;
        code.push_back(0xBF810000); // s_endpgm
        std::vector<Gcn::Instruction> out;
        Gcn::Decode(code, 0, {}, out);
        // This has to be fatal, because out[0] on an empty vector is undefined. Only that first
        // instruction is compared; the appended terminator is not.
        ASSERT_FALSE(out.empty()) << row.file << ": " << row.mnemonic;
        const Gcn::Instruction& inst = out[0];
        if (inst.encoding == static_cast<u8>(Gcn::Encoding::EXP)) {
            continue; // no opcode
        }
        EXPECT_EQ(Gcn::Mnemonic(static_cast<Gcn::Encoding>(inst.encoding), inst.opcode), row.mnemonic)
            << row.file << ": opcode " << inst.opcode;
    }
}

// The flags that decide register writes, EXEC writes and branch ends, on named instructions.
TEST(GcnOpcodes, FlagsOfTheRowsThePassesRead) {
    using Gcn::Encoding;
    namespace F = Gcn::OpFlag;
    // A flag named in neither mask is not checked, so a row pins down only what it lists.
    struct Case {
        Encoding encoding;
        u16 opcode;
        u32 flags;  // all of these set
        u32 absent; // none of these set
    } cases[] = {
        {Encoding::SOP2, Gcn::Op(Gcn::ScalarOp::CselectB64), F::Wide, 0},
        {Encoding::SOP2, Gcn::Op(Gcn::ScalarOp::LshlB32), 0, F::Wide},
        {Encoding::SOP2, Gcn::Op(Gcn::ScalarOp::BfeI64), F::Wide, 0},
        {Encoding::SOP1, Gcn::Op(Gcn::ScalarUnaryOp::AndSaveexecB64), F::Wide | F::Saveexec, 0},
        {Encoding::SOP1, Gcn::Op(Gcn::ScalarUnaryOp::Bcnt1I32B64), 0, F::Wide},
        {Encoding::SOP1, Gcn::Op(Gcn::ScalarUnaryOp::GetpcB64), F::Wide, F::Saveexec},
        {Encoding::SOPK, Gcn::Op(Gcn::ScalarKOp::CmpkLeU32), F::Compare, 0},
        {Encoding::SOPK, Gcn::Op(Gcn::ScalarKOp::AddkI32), 0, F::Compare},
        {Encoding::SOPK, Gcn::Op(Gcn::ScalarKOp::SetregImm32B32), F::Literal, 0},
        {Encoding::SOPP, Gcn::Op(Gcn::ProgramOp::CbranchExecnz), F::Branch, F::End},
        {Encoding::SOPP, Gcn::Op(Gcn::ProgramOp::Endpgm), F::End, F::Branch},
        {Encoding::SOPP, Gcn::Op(Gcn::ProgramOp::Waitcnt), 0, F::Branch | F::End},
        {Encoding::SMRD, Gcn::Op(Gcn::ScalarMemoryOp::BufferLoadDwordx16), F::Buffer | F::X16, F::Pointer},
        {Encoding::VALU, Gcn::Op(Gcn::VectorOp::CmpxClassF64), F::Compare | F::Exec, 0},
        {Encoding::VALU, Gcn::Op(Gcn::VectorOp::CmpsNgeF64), F::Compare, F::Exec},
        {Encoding::VALU, Gcn::Op(Gcn::VectorOp::AddcU32), F::Carry | F::CarryIn | F::Sdst, 0},
        {Encoding::VALU, Gcn::Op(Gcn::VectorOp::MadI64I32), F::Sdst, F::Carry},
        {Encoding::VALU, Gcn::Op(Gcn::VectorOp::ReadfirstlaneB32), F::ScalarDst, 0},
        {Encoding::MUBUF, Gcn::Op(Gcn::BufferOp::LoadDwordx3), F::Dword | F::X3, F::Format},
        {Encoding::MUBUF, Gcn::Op(Gcn::BufferOp::StoreFormatXy), F::Format | F::Store, 0},
        {Encoding::MIMG, Gcn::Op(Gcn::ImageOp::AtomicFmax), F::Storage, F::Sampler},
        {Encoding::MIMG, Gcn::Op(Gcn::ImageOp::GetResinfo), 0, F::Storage | F::Sampler},
        {Encoding::MIMG, Gcn::Op(Gcn::ImageOp::Gather4CLzO), F::Sampler | F::Gather, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Gcn::Mnemonic(c.encoding, c.opcode));
        const u32 flags = Gcn::OpcodeFlags(c.encoding, c.opcode);
        // Comparing with the whole mask demands every bit: for Wide | Saveexec, an opcode with
        // Wide alone fails, where a plain nonzero test would pass. A mask of 0 holds trivially.
        EXPECT_EQ(flags & c.flags, c.flags);
        EXPECT_EQ(flags & c.absent, 0u);
    }
    // Opcodes no table lists have no name and no flags.
    EXPECT_EQ(Gcn::Mnemonic(Encoding::SOP1, 35), "");
    EXPECT_EQ(Gcn::OpcodeFlags(Encoding::VALU, 137), 0u);
    // An empty name could never match a row, since AssembledRows drops empty mnemonics; hence the
    // skip of EXP in the test above.
    EXPECT_EQ(Gcn::Mnemonic(Encoding::EXP, 0), "");
}

} // namespace
