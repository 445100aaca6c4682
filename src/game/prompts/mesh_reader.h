#pragma once
// The game's mesh-group records read into a `Mesh`, the writer of one attribute value in the
// game's vertex formats, and the texts of the mesh record writer's checks.
//
// The record's segment sets are the mesh's `parts` (outer index), the parts of each set's first
// segment its `MeshSegment`s (inner index, geometry header at `headerOffset`); a segment's stream
// entries are its `bufferRefs` {entry offset, data offset, descriptor, byte size} and the
// interleaved buffers they form its `streams`.
#include <string>
#include <string_view>

#include "game/prompts/mesh.h"

namespace Zeph::PromptModels {

// Every fixed message of the prompt geometry goes out through here.
[[noreturn]] void ThrowRuntimeError(std::string_view message);

// Copies the payload. Every structural read lies inside the CPU section, every vertex stream
// inside the payload and every index below its segment's vertex count; a failure throws one of
// the reader's messages and returns nothing.
Mesh ReadMesh(const u8* payload, u64 size);

// Formats 1 to 4 as the reader decodes them; format 0 throws, formats above 4 write nothing.
// NaN becomes 0 in a snorm component and 0x7E00 in a half.
void WriteAttributeValue(u32 format, u8* destination, const Vec4& value);

// The IEEE half nearest to `value`, ties to even, infinity from 65520 on.
u16 EncodeHalf(double value);

std::string InvalidIndicesMessage(int outer, int inner);
std::string MissingAttributeMessage(u8 id);
std::string AttributeCountMessage(u8 id, u64 values, int vertex_count);

} // namespace Zeph::PromptModels
