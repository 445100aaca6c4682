// gcn_run FILE.json: runs one GCN compute program on the machine's Vulkan device through the test
// harness and prints the guest buffers afterwards, so that a program can be tried by hand.
//
// Input (every field but "words" optional):
//   {"words": ["be840380", ...],        instruction words, hex strings or numbers
//    "pgm_rsrc1": 0, "pgm_rsrc2": 0,    stage registers
//    "num_threads": [1, 1, 1], "groups": [1, 1, 1],
//    "user_sgprs": [4096, 0, ...],      s0.. at launch
//    "uniform": [...],                  the stage's uniform dwords
//    "buffers": [{"address": 4096, "dwords": [...]} or {"address": 8192, "bytes": "00ff..."}]}
// Output: {"error": "", "buffers": [{"address": 4096, "dwords": ["deadbeef", ...]}, ...]}; the
// exit status is 0 when the program ran, 1 when it did not, 2 for unusable input.
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/gcn/gcn_runner.h"

namespace {

using nlohmann::json;

u32 Word(const json& v) {
    if (v.is_string()) {
        return static_cast<u32>(std::stoul(v.get<std::string>(), nullptr, 16));
    }
    return v.get<u32>();
}

std::vector<u32> Words(const json& in, const char* key) {
    std::vector<u32> out;
    if (in.contains(key)) {
        for (const json& v : in.at(key)) {
            out.push_back(Word(v));
        }
    }
    return out;
}

void Triple(const json& in, const char* key, u32 (&out)[3]) {
    if (in.contains(key)) {
        const std::vector<u32> v = Words(in, key);
        for (size_t i = 0; i < 3 && i < v.size(); ++i) {
            out[i] = v[i];
        }
    }
}

std::vector<u8> HexBytes(const std::string& text) {
    if (text.size() % 2 != 0) {
        throw std::invalid_argument("\"bytes\" needs an even number of hex digits");
    }
    std::vector<u8> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TestSupport::GcnProgram Parse(const json& in) {
    TestSupport::GcnProgram p;
    p.code = Words(in, "words");
    p.pgmRsrc1 = in.value("pgm_rsrc1", 0u);
    p.pgmRsrc2 = in.value("pgm_rsrc2", 0u);
    Triple(in, "num_threads", p.numThreads);
    Triple(in, "groups", p.groups);
    p.userSgprs = Words(in, "user_sgprs");
    p.uniform = Words(in, "uniform");
    if (in.contains("buffers")) {
        for (const json& b : in.at("buffers")) {
            TestSupport::GcnBuffer buffer;
            buffer.address = b.at("address").get<u64>();
            if (b.contains("bytes")) {
                buffer.bytes = HexBytes(b.at("bytes").get<std::string>());
            } else {
                buffer.bytes = TestSupport::DwordBytes(Words(b, "dwords"));
            }
            p.buffers.push_back(std::move(buffer));
        }
    }
    return p;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.json\n", argv[0]);
        return 2;
    }
    TestSupport::GcnProgram program;
    try {
        std::ifstream file(argv[1]);
        if (!file) {
            std::fprintf(stderr, "cannot open %s\n", argv[1]);
            return 2;
        }
        program = Parse(json::parse(file));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 2;
    }
    const TestSupport::GcnRun run = TestSupport::RunGcnProgram(program);
    json out;
    out["error"] = run.error;
    out["buffers"] = json::array();
    for (const TestSupport::GcnBuffer& b : run.buffers) {
        json dwords = json::array();
        for (u64 at = 0; at + 4 <= b.bytes.size(); at += 4) {
            dwords.push_back(fmt::format("{:08x}", TestSupport::DwordAt(b, at)));
        }
        json entry = {{"address", b.address}, {"dwords", dwords}};
        if (b.bytes.size() % 4 != 0) {
            std::string tail;
            for (u64 at = b.bytes.size() / 4 * 4; at < b.bytes.size(); ++at) {
                tail += fmt::format("{:02x}", b.bytes[at]);
            }
            entry["tail_bytes"] = tail;
        }
        out["buffers"].push_back(std::move(entry));
    }
    std::printf("%s\n", out.dump(2).c_str());
    return run.dispatched ? 0 : 1;
}
