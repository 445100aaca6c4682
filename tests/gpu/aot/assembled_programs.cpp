/*
 * Assembles the shared test programs from GCN text and wraps them as linked program specs.
 * Programs builds the set on its first call and hands out the same object afterwards, and Linked
 * cuts its body from one of those entries. A source that does not assemble leaves an empty vector,
 * which the later steps accept without reading past its end.
 */
#include "assembled_programs.h"

#include <gtest/gtest.h>
#include <string>

#include "support/shader_image.h"

namespace AotTest {

namespace {

std::vector<u32> Assemble(const char* source, bool header) {
    // An empty result is returned before the header is added, so a failed program stays empty
    // instead of becoming a bare header.
    std::vector<u32> words = AssembleOrFail(source);
    if (words.empty()) {
        return {};
    }
    return header ? TestSupport::WithProgramHeader(std::move(words)) : words;
}

} // namespace

std::vector<u32> AssembleOrFail(const char* source) {
    std::string error;
    auto words = TestSupport::AssembleGcn(source, &error);
    EXPECT_TRUE(words.has_value()) << error;
    return words.value_or(std::vector<u32>{});
}

const Assembled& Programs() {
    // Initialised once, so an assembly failure is reported in the test that calls first; later
    // callers just get the empty vectors.
    static const Assembled programs{
        .pixel = Assemble("v_mov_b32 v0, 0x12345678\n"
                          "v_cvt_pkrtz_f16_f32 v0, v0, v0\n"
                          "exp mrt0 v0, v0, v0, v0 done compr vm\n"
                          "s_endpgm\n",
                          true),
        .vertex = Assemble("s_mov_b32 s8, 0x0badf00d\n"
                           "v_mad_f32 v1, v0, v0, v0\n"
                           "s_swappc_b64 s[0:1], s[4:5]\n"
                           "exp pos0 v4, v5, v6, v7 done\n"
                           "s_endpgm\n",
                           true),
        .fetch = Assemble("s_load_dwordx4 s[8:11], s[2:3], 0x0\n"
                          "s_waitcnt lgkmcnt(0)\n"
                          "buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen\n"
                          "s_waitcnt 0\n"
                          "s_setpc_b64 s[0:1]\n",
                          false),
        .compute = Assemble("v_add_i32 v0, vcc, s0, v0\n"
                            "s_endpgm\n",
                            true),
    };
    return programs;
}

TestSupport::LinkedProgramSpec Linked(u32 stage, u64 hash) {
    const Assembled& a = Programs();
    const std::vector<u32>& code = stage == 0 ? a.pixel : stage == 1 ? a.vertex : a.compute;
    // The spec's body goes behind a header word of its own.
    std::vector<u32> body(code.size() > 2 ? code.begin() + 2 : code.end(), code.end());
    TestSupport::LinkedProgramSpec spec{.stage = stage, .body = std::move(body), .usage = {0x00010004u}, .hash = hash};
    if (stage == 1) {
        spec.vertexInputs = {{0, 4, 3, 0}};
        spec.exports = 1;
    }
    return spec;
}

} // namespace AotTest
