#pragma once
// GCN programs for the SPIR-V translation tests, built from the assembler's words in
// gcn_words.txt, and a small reader of SPIR-V words for checking a module's structure.
#include <string>
#include <vector>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/emitter.h"
#include "gpu/gcn/input.h"

namespace GcnTest {

enum class Shape { Straight, If, IfElse, LoopBreak, Dispatch, RectList, Interlock1, Interlock4, Compute };

struct Fixture {
    const char* name;
    Shape shape;
    std::vector<std::string> lines;
};

const std::vector<Fixture>& TranslateFixtures();

// A fixture's code, its stage input and its analysis, kept together so the spans stay valid.
struct Prepared {
    std::vector<u32> code;
    Gcn::Input input;
    Gcn::Analysis analysis;
};
Prepared Prepare(const Fixture& fixture);
Prepared PrepareProgram(Gcn::Stage stage, std::initializer_list<std::string> lines, u32 userSgprs = 0);

// One instruction of a module: its opcode and the words after the first.
struct SpvInst {
    u32 op = 0;
    std::vector<u32> operands;
};
std::vector<SpvInst> ParseModule(const Gcn::Words& words);

// The SPIRV-Tools validator for Vulkan 1.3 with scalar block layout; "" or its first message.
std::string Validate(const Gcn::Words& words);

} // namespace GcnTest
