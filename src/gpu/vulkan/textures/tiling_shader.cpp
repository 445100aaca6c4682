#include "gpu/vulkan/textures/tiling.h"

namespace Gpu {

// One invocation per texel (or 4x4 block). Specialised by macros: BITS_PER_PIXEL, NUM_SAMPLES,
// ARRAY_MODE, MICRO_TILE_MODE, MICRO_TILE_THICKNESS; for macro-tiled modes PIPE_CONFIG,
// BANK_WIDTH, BANK_HEIGHT, NUM_BANKS, NUM_BANK_BITS, TILE_SPLIT_BYTES, MACRO_TILE_ASPECT; and the
// direction: IS_TILER, DETILE_TO_IMAGE, TILE_FROM_IMAGE.
const char* const kTilingShaderSource = R"glsl(#version 450 core
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types : require
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#define BYTES_PER_PIXEL (BITS_PER_PIXEL / 8)
#if BITS_PER_PIXEL == 8
#define BLOCK uint8_t
#define IMAGE_FORMAT r8ui
#elif BITS_PER_PIXEL == 16
#define BLOCK uint16_t
#define IMAGE_FORMAT r16ui
#elif BITS_PER_PIXEL == 32
#define BLOCK uint
#define IMAGE_FORMAT r32ui
#elif BITS_PER_PIXEL == 64
#define BLOCK uvec2
#define IMAGE_FORMAT rg32ui
#elif BITS_PER_PIXEL == 96
// Three words per element: 12-byte elements of a level need not start at a multiple of 12.
#define BLOCK uint
#define BLOCK_COUNT 3
#define IMAGE_FORMAT rgba32ui
#else
#define BLOCK uvec4
#define IMAGE_FORMAT rgba32ui
#endif

#ifndef BLOCK_COUNT
#define BLOCK_COUNT 1
#endif
#define BLOCK_BYTES (BYTES_PER_PIXEL / BLOCK_COUNT)

#define MICRO_TILE_BYTES (64 * MICRO_TILE_THICKNESS * BITS_PER_PIXEL * NUM_SAMPLES / 8)
#if defined(PIPE_CONFIG) && PIPE_CONFIG == 0
#define NUM_PIPES 2
#define NUM_PIPE_BITS 1
#else
#define NUM_PIPES 8
#define NUM_PIPE_BITS 3
#endif

struct MipInfo {
    uint size;
    uint pitch;
    uint height;
    uint offset;
};

layout(set = 0, binding = 0, scalar) buffer InputBuf {
    BLOCK tiled_data[];
};
#if !defined(DETILE_TO_IMAGE) && !defined(TILE_FROM_IMAGE)
layout(set = 0, binding = 1, scalar) buffer OutputBuf {
    BLOCK linear_data[];
};
#endif
layout(set = 0, binding = 2, scalar) uniform TilingInfo {
    uint bank_swizzle;
    uint num_slices;
    uint num_mips;
    MipInfo mips[16];
    uint image_width;
    uint image_height;
    uint range_begin;
    uint range_end;
    uint block_scale;
    uint is_volume;
} info;
#ifdef TILE_FROM_IMAGE
layout(set = 0, binding = 3) uniform utexture2DArray source_image;
#endif
#ifdef DETILE_TO_IMAGE
layout(set = 0, binding = 4, IMAGE_FORMAT) uniform writeonly uimage2DArray dest_image;
#endif

layout(push_constant) uniform TilingRegion {
    uint mip;
    uint first_tile;
    uint num_tiles;
    uint tile_width;
    uint tile_height;
} region;

uint bit(uint v, uint n) {
    return (v >> n) & 1u;
}

uint PixelIndexWithinMicroTile(uint x, uint y, uint z) {
    uint x0 = bit(x, 0), x1 = bit(x, 1), x2 = bit(x, 2);
    uint y0 = bit(y, 0), y1 = bit(y, 1), y2 = bit(y, 2);
    uint z0 = bit(z, 0), z1 = bit(z, 1), z2 = bit(z, 2);
    uint p0 = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0, p7 = 0, p8 = 0;
#if MICRO_TILE_MODE == 0
#if BITS_PER_PIXEL == 8
    p0 = x0; p1 = x1; p2 = x2; p3 = y1; p4 = y0; p5 = y2;
#elif BITS_PER_PIXEL == 16
    p0 = x0; p1 = x1; p2 = x2; p3 = y0; p4 = y1; p5 = y2;
#elif BITS_PER_PIXEL == 32
    p0 = x0; p1 = x1; p2 = y0; p3 = x2; p4 = y1; p5 = y2;
#elif BITS_PER_PIXEL == 64
    p0 = x0; p1 = y0; p2 = x1; p3 = x2; p4 = y1; p5 = y2;
#elif BITS_PER_PIXEL == 128
    p0 = y0; p1 = x0; p2 = x1; p3 = x2; p4 = y1; p5 = y2;
#endif
#elif MICRO_TILE_MODE == 1 || MICRO_TILE_MODE == 2
    p0 = x0; p1 = y0; p2 = x1; p3 = y1; p4 = x2; p5 = y2;
#else
#if BITS_PER_PIXEL == 8 || BITS_PER_PIXEL == 16
    p0 = x0; p1 = y0; p2 = x1; p3 = y1; p4 = z0; p5 = z1;
#elif BITS_PER_PIXEL == 32
    p0 = x0; p1 = y0; p2 = x1; p3 = z0; p4 = y1; p5 = z1;
#elif BITS_PER_PIXEL == 64 || BITS_PER_PIXEL == 128
    p0 = x0; p1 = y0; p2 = z0; p3 = x1; p4 = y1; p5 = z1;
#endif
    p6 = x2; p7 = y2;
#if MICRO_TILE_THICKNESS == 8
    p8 = z2;
#endif
#endif
    return p0 | (p1 << 1) | (p2 << 2) | (p3 << 3) | (p4 << 4) | (p5 << 5) | (p6 << 6) | (p7 << 7) | (p8 << 8);
}

uint AddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height, uint sample_index) {
    uint slice_bytes = pitch * height * MICRO_TILE_THICKNESS * BYTES_PER_PIXEL * NUM_SAMPLES;
    uint micro_tiles_per_row = pitch / 8;
    uint slice_offset = (slice / MICRO_TILE_THICKNESS) * slice_bytes;
    uint micro_tile_offset = ((y / 8) * micro_tiles_per_row + x / 8) * MICRO_TILE_BYTES;
    uint pixel = PixelIndexWithinMicroTile(x, y, slice);
    uint sample_offset;
    uint pixel_offset;
#if MICRO_TILE_MODE == 2
    sample_offset = sample_index * BITS_PER_PIXEL;
    pixel_offset = pixel * BITS_PER_PIXEL * NUM_SAMPLES;
#else
    sample_offset = sample_index * (MICRO_TILE_BYTES * 8 / NUM_SAMPLES);
    pixel_offset = pixel * BITS_PER_PIXEL;
#endif
    return slice_offset + micro_tile_offset + (sample_offset + pixel_offset) / 8;
}

#if ARRAY_MODE >= 4
uint PipeFromCoord(uint x, uint y, uint slice) {
    uint tx = x / 8, ty = y / 8;
    uint x3 = bit(tx, 0), x4 = bit(tx, 1), x5 = bit(tx, 2);
    uint y3 = bit(ty, 0), y4 = bit(ty, 1), y5 = bit(ty, 2);
    uint pipe = 0;
#if PIPE_CONFIG == 0
    pipe = x3 ^ y3;
#elif PIPE_CONFIG == 10
    pipe = (x4 ^ y3 ^ x5) | ((x3 ^ y4) << 1) | ((x5 ^ y5) << 2);
#elif PIPE_CONFIG == 12
    pipe = (x3 ^ y3 ^ x4) | ((x4 ^ y4) << 1) | ((x5 ^ y5) << 2);
#endif
#if ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14
    pipe ^= (max(1, NUM_PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS)) % NUM_PIPES;
#endif
    return pipe;
}

uint BankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    uint tx = x / 8 / (BANK_WIDTH * NUM_PIPES);
    uint ty = y / 8 / BANK_HEIGHT;
    uint x3 = bit(tx, 0), x4 = bit(tx, 1), x5 = bit(tx, 2), x6 = bit(tx, 3);
    uint y3 = bit(ty, 0), y4 = bit(ty, 1), y5 = bit(ty, 2), y6 = bit(ty, 3);
    uint bank = 0;
#if NUM_BANKS == 16
    bank = (x3 ^ y6) | ((x4 ^ y5 ^ y6) << 1) | ((x5 ^ y4) << 2) | ((x6 ^ y3) << 3);
#elif NUM_BANKS == 8
    bank = (x3 ^ y5) | ((x4 ^ y4 ^ y5) << 1) | ((x5 ^ y3) << 2);
#elif NUM_BANKS == 4
    bank = (x3 ^ y4) | ((x4 ^ y3) << 1);
#elif NUM_BANKS == 2
    bank = x3 ^ y3;
#endif
    uint slice_rotation = 0;
#if ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8
    slice_rotation = (NUM_BANKS / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
#elif ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14
    slice_rotation = max(1, NUM_PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS) / NUM_PIPES;
#endif
    uint tile_split_rotation = 0;
#if ARRAY_MODE == 4 || ARRAY_MODE == 12 || ARRAY_MODE == 6 || ARRAY_MODE == 11
    tile_split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
#endif
    return ((bank ^ (info.bank_swizzle + slice_rotation)) ^ tile_split_rotation) % NUM_BANKS;
}

uint AddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height, uint sample_index) {
    uint pixel = PixelIndexWithinMicroTile(x, y, slice);
    uint sample_offset;
    uint pixel_offset;
#if MICRO_TILE_MODE == 2
    sample_offset = sample_index * BITS_PER_PIXEL;
    pixel_offset = pixel * BITS_PER_PIXEL * NUM_SAMPLES;
#else
    sample_offset = sample_index * (MICRO_TILE_BYTES * 8 / NUM_SAMPLES);
    pixel_offset = pixel * BITS_PER_PIXEL;
#endif
    uint element_offset = (pixel_offset + sample_offset) / 8;
    uint micro_tile_bytes = MICRO_TILE_BYTES;
    uint slices_per_tile = 1;
    uint tile_split_slice = 0;
#if MICRO_TILE_THICKNESS == 1
    if (MICRO_TILE_BYTES > TILE_SPLIT_BYTES) {
        slices_per_tile = MICRO_TILE_BYTES / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
        micro_tile_bytes = TILE_SPLIT_BYTES;
    }
#endif
    uint macro_tile_pitch = 8 * BANK_WIDTH * NUM_PIPES * MACRO_TILE_ASPECT;
    uint macro_tile_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    uint macro_tile_bytes =
        micro_tile_bytes * (macro_tile_pitch / 8) * (macro_tile_height / 8) / (NUM_PIPES * NUM_BANKS);
    uint macro_tiles_per_row = pitch / macro_tile_pitch;
    uint macro_tile_offset = ((y / macro_tile_height) * macro_tiles_per_row + x / macro_tile_pitch) * macro_tile_bytes;
    uint slice_bytes = macro_tiles_per_row * (height / macro_tile_height) * macro_tile_bytes;
    uint slice_offset = slice_bytes * (tile_split_slice + slices_per_tile * (slice / MICRO_TILE_THICKNESS));
    uint tile_offset = (((y / 8) % BANK_HEIGHT) * BANK_WIDTH + ((x / 8) / NUM_PIPES) % BANK_WIDTH) * micro_tile_bytes;
    uint total = slice_offset + macro_tile_offset + element_offset + tile_offset;
#if ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 || ARRAY_MODE == 10 || ARRAY_MODE == 11 || ARRAY_MODE == 15
    x %= macro_tile_pitch;
    y %= macro_tile_height;
#endif
    uint pipe = PipeFromCoord(x, y, slice);
    uint bank = BankFromCoord(x, y, slice, tile_split_slice);
    return (total % 256) | (pipe << 8) | (bank << (8 + NUM_PIPE_BITS)) | ((total / 256) << (8 + NUM_PIPE_BITS + NUM_BANK_BITS));
}
#endif

void main() {
    uint mip = region.mip;
    uint pitch = info.mips[mip].pitch;
    uint height = info.mips[mip].height;
    uint tiled_offset = info.mips[mip].offset;
    uint texel = region.first_tile * 64 + gl_GlobalInvocationID.x;
    uint x, y, slice;
    if (pitch % 8 == 0 && height % 8 == 0) {
        // Each 64 invocations take one 8x8 block, so that a wave touches whole micro tiles.
        uint block = texel / 64;
        uint rest = block / (pitch / 8);
        x = (block % (pitch / 8)) * 8 + (texel % 8);
        slice = rest / (height / 8);
        y = (rest % (height / 8)) * 8 + ((texel / 8) % 8);
    } else {
        uint row = texel / pitch;
        x = texel % pitch;
        slice = row / height;
        y = row % height;
    }
    uint index_in_mip = (slice * height + y) * pitch + x;
    if (index_in_mip >= info.mips[mip].size / BYTES_PER_PIXEL) {
        return;
    }
    // The linear side holds only the slices it was given; a guest layout may pad more.
    uint slice_count = max(info.num_slices >> (info.is_volume != 0 ? mip : 0), 1);
    if (slice >= slice_count) {
        return;
    }
    uint linear_first = (info.mips[mip].offset + index_in_mip * BYTES_PER_PIXEL) / BLOCK_BYTES;
#if ARRAY_MODE == 2 || ARRAY_MODE == 3 || ARRAY_MODE < 2
    tiled_offset += AddrFromCoordMicroTiled(x, y, slice, pitch, height, 0);
#else
    if (pitch < 8 * BANK_WIDTH * NUM_PIPES * MACRO_TILE_ASPECT ||
        height < 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT) {
        tiled_offset += AddrFromCoordMicroTiled(x, y, slice, pitch, height, 0);
    } else {
        tiled_offset += AddrFromCoordMacroTiled(x, y, slice, pitch, height, 0);
    }
#endif
#if defined(IS_TILER) || defined(DETILE_TO_IMAGE)
    uint width_bound = (max(info.image_width >> mip, 1) + info.block_scale - 1) / info.block_scale;
    uint height_bound = (max(info.image_height >> mip, 1) + info.block_scale - 1) / info.block_scale;
    if (x >= width_bound || y >= height_bound) {
        return;
    }
#endif
    uint tiled_first = tiled_offset / BLOCK_BYTES;
#ifdef IS_TILER
    if (tiled_offset + BYTES_PER_PIXEL <= info.range_begin || tiled_offset >= info.range_end) {
        return;
    }
#ifdef TILE_FROM_IMAGE
    uvec4 t = texelFetch(source_image, ivec3(x, y, slice), 0);
#if BLOCK_COUNT == 3
    tiled_data[tiled_first] = t.x;
    tiled_data[tiled_first + 1] = t.y;
    tiled_data[tiled_first + 2] = t.z;
#elif BITS_PER_PIXEL <= 32
    tiled_data[tiled_first] = BLOCK(t.x);
#elif BITS_PER_PIXEL == 64
    tiled_data[tiled_first] = t.xy;
#else
    tiled_data[tiled_first] = t;
#endif
#else
    for (uint i = 0; i < BLOCK_COUNT; ++i) {
        tiled_data[tiled_first + i] = linear_data[linear_first + i];
    }
#endif
#elif defined(DETILE_TO_IMAGE)
#if BLOCK_COUNT == 3
    uvec4 wide = uvec4(tiled_data[tiled_first], tiled_data[tiled_first + 1], tiled_data[tiled_first + 2], 0);
#elif BITS_PER_PIXEL <= 32
    uvec4 wide = uvec4(uint(tiled_data[tiled_first]), 0, 0, 0);
#elif BITS_PER_PIXEL == 64
    uvec4 wide = uvec4(tiled_data[tiled_first], 0, 0);
#else
    uvec4 wide = tiled_data[tiled_first];
#endif
    imageStore(dest_image, ivec3(x, y, slice), wide);
#else
    for (uint i = 0; i < BLOCK_COUNT; ++i) {
        linear_data[linear_first + i] = tiled_data[tiled_first + i];
    }
#endif
}
)glsl";

} // namespace Gpu
