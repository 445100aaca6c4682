/*
 * Formats one text line for a draw or a dispatch from the raw packet and the register banks. Small
 * accessors turn absolute register numbers into bank indices and replace missing packet dwords
 * with 0, so a truncated packet still gives a line. Nothing is changed or kept, and the registers
 * must be those in force at the packet.
 */
#include "gpu/vulkan/frame/draw_lines.h"

#include <bit>

#include <fmt/format.h>

namespace Gpu {

namespace {

// Register numbers are absolute, and each accessor subtracts the start of its bank: 0xA000 for
// context, 0x2C00 for sh, 0xC000 for uconfig. DB_DEPTH_INFO, for example, is context[0xF].
enum : u32 {
    DB_RENDER_CONTROL = 0xA000,
    DB_DEPTH_INFO = 0xA00F,
    DB_Z_INFO = 0xA010,
    DB_STENCIL_INFO = 0xA011,
    DB_DEPTH_SIZE = 0xA016,
    PA_SC_SCREEN_SCISSOR_TL = 0xA00C,
    PA_SC_WINDOW_OFFSET = 0xA080,
    CB_TARGET_MASK = 0xA08E,
    PA_SC_GENERIC_SCISSOR_TL = 0xA090,
    PA_SC_VPORT_SCISSOR_0_TL = 0xA094,
    CB_BLEND_RED = 0xA105,
    DB_STENCIL_CONTROL = 0xA10B,
    DB_STENCILREFMASK = 0xA10C,
    PA_CL_VPORT_XSCALE = 0xA10F,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    CB_BLEND0_CONTROL = 0xA1E0,
    DB_DEPTH_CONTROL = 0xA200,
    PA_CL_CLIP_CNTL = 0xA204,
    PA_SU_SC_MODE_CNTL = 0xA205,
    PA_CL_VTE_CNTL = 0xA206,
    DB_ALPHA_TO_MASK = 0xA2DC,
    CB_COLOR0_BASE = 0xA318,
    VGT_PRIMITIVE_TYPE = 0xC242,
    SPI_SHADER_PGM_LO_PS = 0x2C08,
    SPI_SHADER_PGM_LO_VS = 0x2C48,
    COMPUTE_NUM_THREAD_X = 0x2E07,
    COMPUTE_PGM_LO = 0x2E0C,
    // From here on the values are packet opcodes, not registers.
    kDrawIndex2 = 0x27,
    kDrawIndexAuto = 0x2D,
    kDrawIndexOffset2 = 0x35,
};

// There is no range check: a number below 0xA000 would wrap to a huge index, so pass context
// registers alone.
u32 Ctx(const Registers& r, u32 reg) { return r.context[reg - 0xA000]; }
// Reinterprets the register's bits as a float instead of converting its value: 0x3F800000 gives
// 1.0.
f32 Float(const Registers& r, u32 reg) { return std::bit_cast<f32>(Ctx(r, reg)); }
u32 Sh(const Registers& r, u32 reg) { return r.sh[reg - 0x2C00]; }
// Takes the number of the low register and expects the high one right after it. A low word of
// 0x1234 with a high word of 0 gives 0x123400.
u64 Program(const Registers& r, u32 lo) { return (u64{Sh(r, lo + 1)} << 40) | (u64{Sh(r, lo)} << 8); }
// A dword beyond the packet reads as 0 and is never fetched.
u32 Body(const u32* body, u64 available, u64 i) { return i < available ? body[i] : 0; }

} // namespace

std::string DrawLine(u32 opcode, const u32* body, u64 available, const Registers& r) {
    // The vertex count and the draw initiator sit at the packet's own places.
    u64 countAt = 0;
    // These two defaults fit an auto draw, whose body is the count followed by the initiator.
    u64 initiatorAt = 1;
    if (opcode == kDrawIndex2) {
        countAt = 3;
        initiatorAt = 4;
    } else if (opcode == kDrawIndexOffset2) {
        countAt = 2;
        initiatorAt = 3;
    } else if (opcode != kDrawIndexAuto) {
        // For any other opcode the last dword is taken as the initiator and dword 0 is still
        // printed as the count. The test for 0 keeps an empty packet from wrapping the index.
        initiatorAt = available != 0 ? available - 1 : 0;
    }
    const u32 cb = CB_COLOR0_BASE;
    // The arguments must keep the order of the placeholders, as nothing else ties a value to its
    // label. The colour base is widened before the shift, so 0x12345678 prints as 1234567800
    // without losing its top bits. The label z shows DB_Z_INFO and zinfo shows DB_DEPTH_INFO.
    return fmt::format(
        "op {:x} prim {:x} n {} mode {} cb0 {:x} pitch {:x} slice {:x} view {:x} info {:x} attr {:x} col_fmt {:x} "
        "mask {:x} z {:x} zinfo {:x} zsize {:x} dc {:x} vte {:x} vp {} {} {} {} {} {} scr {:x} {:x} gen {:x} {:x} "
        "vps {:x} {:x} win {:x} {:x} {:x} clip {:x} su {:x} sinfo {:x} sctl {:x} sref {:x} {:x} rc {:x} blend {:x} "
        "bc {} {} {} {} a2m {:x} vs {:x} ps {:x} pm4 {:x}",
        opcode, r.uconfig[VGT_PRIMITIVE_TYPE - 0xC000], Body(body, available, countAt),
        Body(body, available, initiatorAt), u64{Ctx(r, cb)} << 8, Ctx(r, cb + 1), Ctx(r, cb + 2), Ctx(r, cb + 3),
        Ctx(r, cb + 4), Ctx(r, cb + 5), Ctx(r, SPI_SHADER_COL_FORMAT), Ctx(r, CB_TARGET_MASK), Ctx(r, DB_Z_INFO),
        Ctx(r, DB_DEPTH_INFO), Ctx(r, DB_DEPTH_SIZE), Ctx(r, DB_DEPTH_CONTROL), Ctx(r, PA_CL_VTE_CNTL),
        Float(r, PA_CL_VPORT_XSCALE), Float(r, PA_CL_VPORT_XSCALE + 1), Float(r, PA_CL_VPORT_XSCALE + 2),
        Float(r, PA_CL_VPORT_XSCALE + 3), Float(r, PA_CL_VPORT_XSCALE + 4), Float(r, PA_CL_VPORT_XSCALE + 5),
        Ctx(r, PA_SC_SCREEN_SCISSOR_TL), Ctx(r, PA_SC_SCREEN_SCISSOR_TL + 1), Ctx(r, PA_SC_GENERIC_SCISSOR_TL),
        Ctx(r, PA_SC_GENERIC_SCISSOR_TL + 1), Ctx(r, PA_SC_VPORT_SCISSOR_0_TL), Ctx(r, PA_SC_VPORT_SCISSOR_0_TL + 1),
        Ctx(r, PA_SC_WINDOW_OFFSET), Ctx(r, PA_SC_WINDOW_OFFSET + 1), Ctx(r, PA_SC_WINDOW_OFFSET + 2),
        Ctx(r, PA_CL_CLIP_CNTL), Ctx(r, PA_SU_SC_MODE_CNTL), Ctx(r, DB_STENCIL_INFO), Ctx(r, DB_STENCIL_CONTROL),
        Ctx(r, DB_STENCILREFMASK), Ctx(r, DB_STENCILREFMASK + 1), Ctx(r, DB_RENDER_CONTROL),
        Ctx(r, CB_BLEND0_CONTROL), Float(r, CB_BLEND_RED), Float(r, CB_BLEND_RED + 1), Float(r, CB_BLEND_RED + 2),
        Float(r, CB_BLEND_RED + 3), Ctx(r, DB_ALPHA_TO_MASK), Program(r, SPI_SHADER_PGM_LO_VS),
        Program(r, SPI_SHADER_PGM_LO_PS), reinterpret_cast<u64>(body));
}

// Gives the same text layout as the overload that takes the persistent registers, but prints 0 for
// group counts a short packet lacks.
std::string DispatchLine(const u32* body, u64 available, const Registers& r) {
    return fmt::format("dispatch {} {} {} threads {} {} {} cs {:x} pm4 {:x}", Body(body, available, 0),
                       Body(body, available, 1), Body(body, available, 2), Sh(r, COMPUTE_NUM_THREAD_X),
                       Sh(r, COMPUTE_NUM_THREAD_X + 1), Sh(r, COMPUTE_NUM_THREAD_X + 2), Program(r, COMPUTE_PGM_LO),
                       reinterpret_cast<u64>(body));
}

} // namespace Gpu
