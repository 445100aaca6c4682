#pragma once
// Draws the game issues again and again, recognised by their programs' exact words and their
// register state and recorded differently: one rectangle of the full-screen rectangle program
// drawn as a 4-vertex strip through the renderer's own vertex program, full-target colour clears
// made of that rectangle and a constant-colour pixel program turned into an attachment clear,
// and the vertex stage of the shadowed light whose scissor is narrowed. All of it is pure: any register values
// give a plain yes or no, and a draw that is not recognised goes the ordinary way.
#include <array>
#include <optional>
#include <span>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/draw_state.h"
#include "gpu/vulkan/frame/registers.h"

namespace Gpu {

// The first words of its constant-colour pixel program: four constants of one scalar buffer load,
// packed to half floats and exported compressed to colour target 0.
inline constexpr std::array<u32, 13> kConstantColourProgram = {
    0xBEEB03FF, 0x00000007, 0xC2800500, 0xBF8C007F, 0x7E000200, 0x7E020201, 0x7E040202,
    0x7E060203, 0x5E000300, 0x5E020702, 0xF8001C0F, 0x00000100, 0xBF810000};

bool IsConstantColourProgram(std::span<const u32> code);

// Whether the draw is one rectangle of the full-screen program (the game's clear shader) drawn as
// a strip: DRAW_INDEX_AUTO of 3 vertices on a rectangle list, with the renderer's own strip
// program, and `program` (the 16 words at the vertex program's address, null when unreadable)
// equal to the program's words.
bool IsStripRect(u32 opcode, const u32* body, u64 bodyDwords, u32 primitive, bool builtInStrip, const void* program);
// The part of it that needs no guest read.
bool IsStripRectCandidate(u32 opcode, const u32* body, u64 bodyDwords, u32 primitive);

// What the colour-clear recognition knows beyond the registers and the draw's targets.
struct ClearFacts {
    bool drawLines = false;      // a frame dump collects per-draw lines
    bool stripConfirmed = false; // the gathered vertex program is the rectangle's
    bool pixelPresent = false;
    std::span<const u32> pixelCode;  // the gathered pixel program
    std::span<const u32> pixelTable; // its draw-table words
    bool patches = false;            // either stage has constant patches
    bool writesBuffer = false;       // either stage stores into a buffer
    bool queryActive = false; // a predication query is active on the recording thread
    bool cpuQueryOpen = false;
    bool boom = false;
};

// The colour the attachment is cleared to when the draw is a recognised full-target clear
// (channels in the attachment's order, as 32-bit float words), nothing otherwise.
std::optional<std::array<u32, 4>> RecognisedClear(const Registers& r, const DrawTargets& d, const ClearFacts& f);

// The four constants in the attachment's channel order for a target's component swap and format.
std::array<u32, 4> ClearColourOf(u32 componentSwap, u32 colorFormat, std::span<const u32, 4> k);

// The recognised shadowed light's vertex stage as prepared and gathered.
struct LightScissorVertex {
    u64 stageKey = 0;
    u32 pgmRsrc1 = 0;
    u32 programDwords = 0;
    u32 fetchDwords = 0;
    std::span<const u32> table;
};
// The recognised program's vertex stage key under the piece hash's implementation.
u64 LightScissorVertexKey(bool aes);
// The key under this process's piece hash, chosen once.
u64 LightScissorVertexKey();
// Every row of the recognition table holds, against `expectedKey`.
bool IsLightScissorVertex(const LightScissorVertex& v, u64 expectedKey);
bool IsLightScissorVertex(const LightScissorVertex& v);

} // namespace Gpu
