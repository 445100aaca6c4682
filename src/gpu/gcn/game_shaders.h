#pragma once
// The game's own shaders that the translation changes, known by the hash of their code words
// (the piece hash: one value for its AES implementation, one for XXH3-64). Each record says what
// its fix does; the fixes themselves are all in game_shaders.cpp, and the translation calls them
// at the few points named in the Emitter.
#include "gpu/gcn/input.h"

namespace Gcn {

enum class GameShaderFlag : u8 {
    Motion,             // "motion01"
    HighMultiply,       // "mulhi001"
    Distortion,         // "pdist001"
    SoftParticles,      // "psoft001"
    DiffuseAlpha,       // "pdiff001"
    MotionBlur,         // "pmblr001", two variants told apart by where the replaced span starts
};

struct GameShaderFix {
    const char* tag;  // the pipeline cache's stage key tag of the shader
    const char* fixes;
    Stage stage;
    u64 aesHash;
    u64 xxhHash;
    GameShaderFlag flag;
    u32 spanStart = 0; // MotionBlur: first pc of the replaced span
};

// What RecogniseShader found for one program; all false / 0 for every other program.
struct RecognisedShader {
    bool motion = false;        // s0 divided by an extra uniform after pc 16, the pc-14 texel corrected
    bool highMultiply = false;  // v_mul_hi_u32 in 16-bit halves
    bool distortion = false;    // alpha test after pc 50; pc-64 texel at LOD 0, its degamma skips pcs 67-105
    bool softParticles = false; // pc 147 dropped, pcs 26-29 a v7 test; pc-30 texel at LOD 0
    bool diffuseAlpha = false;  // pc 126 and pcs 106-109 dropped, alpha test after pc 43
    u32 motionBlurSpan = 0;     // first pc of the 39 replaced behind the linear-source gate, 0 for none
};
RecognisedShader RecogniseShader(Stage stage, u64 codeHash, bool aesHash);

} // namespace Gcn
