// Decoding of assembler-made words: every encoding's record fields, lengths, literals, inline
// constants and modifiers, the end rule, the fetch-shader splice and the error texts.
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "gpu/gcn/instruction.h"
#include "words_table.h"

namespace {

using GcnTest::Assemble;
using GcnTest::Words;
using Gcn::Instruction;

// Row names are looked up with at(), so a name missing here throws instead of passing unnoticed.
// VALU has one number for all its rows; the vop3 key is compared separately.
const std::map<std::string, u8> kEncodings = {
    {"SOP2", 0}, {"SOPK", 1}, {"SOP1", 2}, {"SOPC", 3}, {"SOPP", 4}, {"SMRD", 5}, {"VALU", 6},
    {"VINTRP", 7}, {"DS", 8}, {"MUBUF", 9}, {"MTBUF", 10}, {"MIMG", 11}, {"EXP", 12},
};

// Splits a row such as "enc=SOP2 op=3 len=2" at whitespace into key and value. A token without '='
// maps to itself, because npos + 1 wraps to 0, and a repeated key keeps its last value.
std::map<std::string, std::string> Fields(const std::string& expected) {
    std::map<std::string, std::string> f;
    std::istringstream in(expected);
    std::string kv;
    while (in >> kv) {
        const auto eq = kv.find('=');
        f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
}

// Base 0 lets a row write 16 as 16 or 0x10, while a leading zero means octal. A missing key gives
// the fallback, so rows need to list only the fields that differ from it; text that is no number
// throws.
u32 Number(const std::map<std::string, std::string>& f, const std::string& key, u32 fallback = 0) {
    const auto it = f.find(key);
    return it == f.end() ? fallback : static_cast<u32>(std::stoul(it->second, nullptr, 0));
}

TEST(GcnDecode, EveryTableRowDecodesToItsRecord) {
    // Without this an empty table would pass, since the loop would check nothing.
    ASSERT_GT(GcnTest::WordsTable().size(), 0u);
    const u32 endpgm = Words("s_endpgm")[0];
    const u32 setpc = Words("s_setpc_b64 s[0:1]")[0];
    for (const GcnTest::WordsRow& row : GcnTest::WordsTable()) {
        if (row.expected.empty()) {
            continue; // a line of a test program
        }
        SCOPED_TRACE(row.assembly);
        const auto f = Fields(row.expected);
        // Only the presence of the key counts; its value is not read.
        const bool fetchMode = f.count("mode") != 0;
        // s_nop 0 before the row lets backward branches land inside the code; closing
        // instructions after it show its length through the next record's pc (a forward branch
        // ends the program only at an s_endpgm at or past its target).
        std::vector<u32> code = {0xBF800000};
        code.insert(code.end(), row.words.begin(), row.words.end());
        // A fetch shader ends at s_setpc_b64 and a program at s_endpgm, so the padding has to
        // match the mode.
        code.insert(code.end(), 8, fetchMode ? setpc : endpgm);
        std::vector<Instruction> out;
        const u32 base = fetchMode ? Gcn::kFetchPcBase : 0;
        ASSERT_EQ(Gcn::Decode(code, base, {}, out), "");
        const bool isEnd = row.assembly == "s_endpgm";
        // Records are the leading s_nop, the row and the first closing instruction. An s_endpgm
        // row ends the program itself, and a fetch shader's closing s_setpc_b64 leaves no record,
        // so those two cases have one fewer.
        ASSERT_GE(out.size(), (isEnd || fetchMode) ? 2u : 3u);
        const Instruction& r = out[1];
        EXPECT_EQ(r.pc, base + 1);
        EXPECT_EQ(r.encoding, kEncodings.at(f.at("enc")));
        EXPECT_EQ(r.opcode, Number(f, "op"));
        EXPECT_EQ(r.vop3, Number(f, "vop3"));
        EXPECT_EQ(r.dst, Number(f, "dst"));
        EXPECT_EQ(r.sdst, Number(f, "sdst"));
        EXPECT_EQ(r.src0, Number(f, "src0"));
        EXPECT_EQ(r.src1, Number(f, "src1"));
        EXPECT_EQ(r.src2, Number(f, "src2"));
        EXPECT_EQ(r.literal, Number(f, "lit"));
        EXPECT_EQ(r.imm, Number(f, "imm"));
        EXPECT_EQ(r.modifiers[0], Number(f, "abs"));
        EXPECT_EQ(r.modifiers[1], Number(f, "neg"));
        EXPECT_EQ(r.modifiers[2], Number(f, "clamp"));
        EXPECT_EQ(r.modifiers[3], Number(f, "omod"));
        EXPECT_EQ(r.word0, code[1]);
        // word1 is the word after the first even for a one-word row, where it is the closing
        // instruction.
        EXPECT_EQ(r.word1, code[2]);
        // Decoding leaves these four at their starting values for every row.
        EXPECT_EQ(r.flag, 0);
        EXPECT_EQ(r.resource, -1);
        EXPECT_EQ(r.sampler, -1);
        EXPECT_EQ(r.laneSlot, -1);
        const u32 len = Number(f, "len", 1);
        EXPECT_EQ(row.words.size(), len);
        if (!isEnd && !fetchMode) {
            // A two-word row fills pc 1 and 2, so the next record must be at 3. A wrong length
            // would show here even if the row's own fields were right.
            EXPECT_EQ(out[2].pc, 1 + len);
        }
    }
}

std::vector<u32> Pcs(const std::vector<Instruction>& out) {
    std::vector<u32> pcs;
    for (const Instruction& r : out) {
        pcs.push_back(r.pc);
    }
    return pcs;
}

// One Decode call and its expected outcome: the exact error text, empty for success, and the pcs
// of the records in output order. An empty fetch means no fetch shader is supplied.
struct ProgramCase {
    const char* name;
    std::vector<u32> code;
    std::vector<u32> fetch;
    u32 pcBase;
    std::string error;
    std::vector<u32> pcs;
};

TEST(GcnDecode, ProgramsEndsSplicesAndErrors) {
    // Only the first word of a two-word instruction is kept, so its literal lies past the end of
    // the code.
    const std::vector<u32> cut = {Words("v_mov_b32 v1, 0x41200000")[0]};
    // The instructions take 2, 1, 2 and 1 words, which puts them at 0x100000, 0x100002, 0x100003
    // and 0x100005. The last is the return and leaves no record.
    const std::vector<u32> fetch3 = Assemble({"s_mov_b32 s0, 0x41200000", "v_mov_b32 v0, s0",
                                              "buffer_load_format_x v0, v1, s[4:7], 0 idxen", "s_setpc_b64 s[0:1]"});
    // Branch targets count from the word after the branch: "s_branch 2" at pc 0 reaches 3, so the
    // s_endpgm at 1 does not end the program but the one at 3 does. "-2" at pc 1 reaches 0, and at
    // pc 0 it wraps to 0xFFFFFFFF, which no s_endpgm can satisfy.
    const ProgramCase cases[] = {
        {"empty program", {}, {}, 0, "program without s_endpgm", {}},
        {"empty fetch shader", {}, {}, Gcn::kFetchPcBase, "fetch shader without s_setpc_b64", {}},
        {"forward branch over an s_endpgm",
         Assemble({"s_branch 2", "s_endpgm", "v_mov_b32 v0, s0", "s_endpgm", "v_mov_b32 v0, s0"}), {}, 0, "",
         {0, 1, 2, 3}},
        {"backward branch does not extend the program",
         Assemble({"v_mov_b32 v0, s0", "s_cbranch_scc0 -2", "s_endpgm", "v_mov_b32 v0, s0"}), {}, 0, "", {0, 1, 2}},
        {"a branch before pc 0 wraps to a target past every s_endpgm",
         Assemble({"s_cbranch_scc0 -2", "s_endpgm"}), {}, 0, "program without s_endpgm", {0, 1}},
        {"unknown encoding names word and pc",
         [] {
             auto c = Assemble({"v_mov_b32 v0, s0", "v_mov_b32 v0, s0", "v_mov_b32 v0, s0"});
             // The bad word is fourth, so the error must name pc 3 and the three records before it
             // must remain.
             c.push_back(0xCC000000);
             return c;
         }(),
         {}, 0, "unknown encoding cc000000 at 0x3", {0, 1, 2}},
        {"words from 0xC8000000 up outside the known encodings", {0xDC000000}, {}, 0,
         "unknown encoding dc000000 at 0x0", {}},
        {"unknown encoding in a fetch shader", {0xFC000000}, {}, Gcn::kFetchPcBase,
         "unknown encoding fc000000 at 0x100000", {}},
        {"call without fetch shader", Assemble({"s_swappc_b64 s[0:1], s[2:3]", "s_endpgm"}), {}, 0,
         "fetch shader missing", {}},
        {"fetch shader without its return", Assemble({"s_swappc_b64 s[0:1], s[2:3]", "s_endpgm"}),
         Assemble({"v_mov_b32 v0, s0"}), 0, "fetch: fetch shader without s_setpc_b64", {0x100000}},
        {"fetch shader spliced in place of the call",
         Assemble({"s_mov_b32 s2, vcc_lo", "s_swappc_b64 s[0:1], s[2:3]", "s_endpgm"}), fetch3, 0, "",
         {0, 0x100000, 0x100002, 0x100003, 2}},
        {"s_setpc_b64 in a program is an ordinary record",
         Assemble({"s_setpc_b64 s[0:1]", "s_endpgm"}), {}, 0, "", {0, 1}},
        {"s_swappc_b64 inside a fetch shader is an ordinary record",
         Assemble({"s_swappc_b64 s[0:1], s[2:3]", "s_endpgm"}),
         Assemble({"s_swappc_b64 s[0:1], s[2:3]", "s_setpc_b64 s[0:1]"}), 0, "", {0x100000, 1}},
        {"s_endpgm ends the fetch part and the program goes on",
         Assemble({"s_swappc_b64 s[0:1], s[2:3]", "v_mov_b32 v0, s0", "s_endpgm"}),
         Assemble({"v_mov_b32 v0, s0", "s_endpgm", "v_mov_b32 v0, s0"}), 0, "", {0x100000, 0x100001, 1, 2}},
        {"a fetch shader's forward branch keeps its s_endpgm going",
         Assemble({"s_swappc_b64 s[0:1], s[2:3]", "s_endpgm"}),
         Assemble({"s_branch 2", "s_endpgm", "v_mov_b32 v0, s0", "s_setpc_b64 s[0:1]"}), 0, "",
         {0x100000, 0x100001, 0x100002, 1}},
        {"a literal cut off by the end of the code", cut, {}, 0, "program without s_endpgm", {0}},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Instruction> out;
        EXPECT_EQ(Gcn::Decode(c.code, c.pcBase, c.fetch, out), c.error);
        // The pcs are compared after errors too, which pins down that records decoded before the
        // failing word stay in the output.
        EXPECT_EQ(Pcs(out), c.pcs);
    }
}

TEST(GcnDecode, CutOffLiteralReadsAsZeroAndRecordsStay) {
    std::vector<Instruction> out(1); // records are appended, never cleared
    const std::vector<u32> code = {Words("v_mov_b32 v1, 0x41200000")[0]};
    EXPECT_EQ(Gcn::Decode(code, 0, {}, out), "program without s_endpgm");
    // The element already there plus the new record; clearing the output would give 1.
    ASSERT_EQ(out.size(), 2u);
    // Source code 255 says that a literal word follows. That word is absent, so both literal and
    // word1 read as zero.
    EXPECT_EQ(out[1].src0, 255);
    EXPECT_EQ(out[1].literal, 0u);
    EXPECT_EQ(out[1].word1, 0u);
}

TEST(GcnDecode, SingleEndpgm) {
    std::vector<Instruction> out;
    const std::vector<u32> code = {0xBF810000};
    EXPECT_EQ(Gcn::Decode(code, 0, {}, out), "");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].encoding, static_cast<u8>(Gcn::Encoding::SOPP));
    EXPECT_EQ(out[0].opcode, 1);
    EXPECT_EQ(out[0].word1, 0u);
}

// Whatever a code word says, decoding stays inside the code: every record's first word is a
// word of the code at its own pc.
TEST(GcnDecode, NeverReadsPastTheCode) {
    // The fixed seed gives the same words on every run, so a failure can be repeated. The
    // arithmetic wraps at 32 bits by design of unsigned types.
    u32 seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::vector<u32> code(1 + round % 7);
        for (u32& w : code) {
            seed = seed * 1664525 + 1013904223;
            w = seed;
        }
        std::vector<Instruction> out;
        // The code serves as its own fetch shader, so a call that turns up among the random words
        // splices in the same words.
        const std::string error = Gcn::Decode(code, 0, code, out);
        for (const Instruction& r : out) {
            // Spliced records carry pcs from kFetchPcBase up; taking the base off gives an index
            // into the same vector. The error is ignored because random words may well fail to
            // decode, and only the records matter here.
            const u32 index = r.pc >= Gcn::kFetchPcBase ? r.pc - Gcn::kFetchPcBase : r.pc;
            ASSERT_LT(index, code.size());
            ASSERT_EQ(r.word0, code[index]);
        }
        (void)error;
    }
}

} // namespace
