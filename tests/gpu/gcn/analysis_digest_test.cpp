// The analysis results of many generated programs, pinned by digests in analysis_digests.txt:
// the provenance pass's fixed point depends on its visiting order and its value cap, so a faster
// pass must land on exactly the results recorded here. ZEPH_WRITE_ANALYSIS_DIGESTS=1 rewrites
// the file from the code under test; do that only for an intended change of results.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/input.h"
#include "orbis/common/false_positives.h"
#include "words_table.h"

namespace {

const std::string kDigestFile = std::string(ZEPH_SOURCE_DIR) + "/tests/gpu/gcn/analysis_digests.txt";

struct Generated {
    std::string name;
    Gcn::Input input;
    std::vector<u32> code;
};

std::string PathText(const Gpu::DescriptorPath& p) {
    return fmt::format("{}/{}/{:x}/{:x}/{:x}", p.root, p.depth, p.offsets[0], p.offsets[1], p.offsets[2]);
}

// Every field of the result, and the instruction fields the passes write.
std::string Describe(const Gcn::Analysis& a) {
    std::string s = "error:" + a.error + "\n";
    for (const Gcn::ResourceRecord& r : a.resources) {
        s += fmt::format("res {} {} {:x}\n", r.kind, PathText(r.path), r.samplers);
    }
    for (const auto& p : a.bufferDescriptors) {
        s += "buf " + PathText(p) + "\n";
    }
    for (const auto& p : a.typedBuffers) {
        s += "typed " + PathText(p) + "\n";
    }
    for (const Gcn::PointerRead& r : a.pointerReads) {
        s += fmt::format("read {} {:x} {:x}\n", PathText(r.path), r.begin, r.end);
    }
    for (const u32 pc : a.untrackedLoads) {
        s += fmt::format("untracked {:x}\n", pc);
    }
    for (const Gcn::ConstantRange& r : a.constantRanges) {
        s += fmt::format("const {} {:x} {:x} {}\n", PathText(r.path), r.begin, r.end, r.viaBufferDescriptor);
    }
    for (const Gcn::PowSite& p : a.powSites) {
        s += fmt::format("pow {} {}\n", p.mulKey, p.expPc);
    }
    s += fmt::format("stores {:x} dwords {} interp {:x} depth {}\n", a.typedBufferStores, a.constantDwords,
                     a.interpolants, a.depthResolveSlot);
    if (a.program) {
        s += fmt::format("exec {} user {}\n", a.program->writesExec, a.program->userSgprCount);
        for (const Gcn::Instruction& inst : a.program->instructions) {
            s += fmt::format("{:x}:{}:{}\n", inst.pc, inst.resource, inst.flag);
        }
    }
    return s;
}

u64 Digest(const std::string& s) {
    u64 h = 0xCBF29CE484222325ull;
    for (const unsigned char c : s) {
        h = (h ^ c) * 0x100000001B3ull;
    }
    return h;
}

// The benchmark's shape: descriptor loads, ALU and memory work, pointer arithmetic, and per block
// a branch back to its head or over the next block's first half.
// g++ 12 takes the inserts into a vector it cannot prove non-empty for writes past its end.
ZEPH_GCC_FALSE_POSITIVE("-Wstringop-overflow")
std::vector<u32> BlockProgram(u32 count, bool loops) {
    std::vector<u32> w;
    u32 n = 0;
    auto add = [&](std::initializer_list<u32> words) {
        w.insert(w.end(), words);
        ++n;
    };
    add({0xc0c40110});
    add({0xc0880120});
    add({0xc0420100});
    while (n + 16 < count) {
        const std::size_t head = w.size();
        add({0xc08a0500});
        add({0xe0002000, 0x80050001});
        add({0xf0800f00, 0x00820000});
        add({0xd2820000, 0x03ca0501});
        add({0x0e000501});
        add({0x7e0202ff, 0x41200000});
        add({0x7c080300});
        add({0x00000501});
        add({0xc00c0110});
        add({0x8004ff04, 0x100});
        add({0x82058005});
        const s32 offset = loops ? static_cast<s32>(head) - static_cast<s32>(w.size()) - 1 : 7;
        add({0xbf840000 | (static_cast<u32>(offset) & 0xFFFF)});
    }
    if (!loops) {
        add({0xc08a0500});
        add({0xe0002000, 0x80050001});
        add({0xf0800f00, 0x00820000});
        add({0xd2820000, 0x03ca0501});
    }
    add({0xf80008cf, 0x03020100});
    add({0xbf810000});
    return w;
}
ZEPH_GCC_FALSE_POSITIVE_END

// The lines the provenance pass follows: loads through pointers, pointer arithmetic, moves,
// selects, lane moves, buffer reads and branches of every direction.
bool ScalarFlow(const std::string& assembly) {
    for (const char* prefix : {"s_load", "s_buffer_load", "s_add_u32", "s_addc_u32", "s_mov_b", "s_cselect",
                               "s_cmov", "s_cbranch", "s_branch", "v_readlane", "v_writelane", "buffer_load",
                               "tbuffer_load"}) {
        if (assembly.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<Generated> Programs() {
    const auto& rows = GcnTest::WordsTable();
    std::vector<const GcnTest::WordsRow*> flow;
    for (const auto& row : rows) {
        if (row.words.size() == 1 && ScalarFlow(row.assembly)) { // every branch lands on an instruction
            flow.push_back(&row);
        }
    }
    u32 seed = 77;
    auto next = [&seed] {
        seed = seed * 1664525 + 1013904223;
        return seed >> 8;
    };
    std::vector<Generated> out;
    auto add = [&](std::string name, std::vector<u32> code, u8 stage, u32 userSgprs) {
        Generated g{std::move(name), {}, std::move(code)};
        g.input.stage = stage;
        g.input.pgmRsrc2 = userSgprs << 1;
        out.push_back(std::move(g));
    };
    for (const u32 count : {40u, 200u, 2000u}) {
        for (const bool loops : {false, true}) {
            add(fmt::format("blocks {} loops {}", count, loops), BlockProgram(count, loops), 0, 6);
        }
    }
    for (int round = 0; round < 300; ++round) { // any table line
        std::vector<u32> code;
        const u32 length = 1 + next() % 60;
        for (u32 i = 0; i < length; ++i) {
            const auto& row = rows[next() % rows.size()];
            code.insert(code.end(), row.words.begin(), row.words.end());
        }
        code.push_back(0xBF810000);
        const u8 stage = static_cast<u8>(next() % 3);
        add(fmt::format("any {}", round), std::move(code), stage, next() % 32);
    }
    for (int round = 0; round < 400; ++round) { // mostly scalar data flow, dense in branches
        std::vector<u32> code(6, 0xBF800000); // s_nop 0: backward branches near the start land on one
        const u32 length = 1 + next() % 120;
        for (u32 i = 0; i < length; ++i) {
            const auto& row = *flow[next() % flow.size()];
            code.insert(code.end(), row.words.begin(), row.words.end());
        }
        code.insert(code.end(), 4, 0xBF810000); // forward branches near the end land on one
        add(fmt::format("flow {}", round), std::move(code), 0, 4 + next() % 13);
    }
    for (Generated& g : out) {
        g.input.code = g.code;
    }
    return out;
}

TEST(GcnAnalyzeDigests, GeneratedProgramsKeepTheirRecordedResults) {
    const std::vector<Generated> programs = Programs();
    std::vector<std::string> lines;
    int analysed = 0;
    for (const Generated& g : programs) {
        const Gcn::Analysis a = Gcn::Analyze(g.input);
        analysed += a.program != nullptr;
        lines.push_back(fmt::format("{:016x} {}", Digest(Describe(a)), g.name));
    }
    EXPECT_GT(analysed, 500); // enough programs get past decoding and the slot checks
    if (std::getenv("ZEPH_WRITE_ANALYSIS_DIGESTS") != nullptr) {
        std::ofstream file(kDigestFile);
        file << "# Digests of the analysis results of analysis_digest_test.cpp's generated programs.\n";
        for (const std::string& line : lines) {
            file << line << "\n";
        }
        GTEST_SKIP() << "rewrote " << kDigestFile;
    }
    std::ifstream file(kDigestFile);
    ASSERT_TRUE(file) << "missing " << kDigestFile;
    std::vector<std::string> recorded;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line[0] != '#') {
            recorded.push_back(line);
        }
    }
    ASSERT_EQ(recorded.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], recorded[i]) << Describe(Gcn::Analyze(programs[i].input));
    }
}

} // namespace
