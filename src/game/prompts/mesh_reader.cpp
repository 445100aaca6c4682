/*
 * Parses a mesh-group record into a Mesh and encodes attribute values back into their stored
 * formats. ReadMesh checks the head, then follows offsets from sets to parts; ReadPart reads one
 * segment and ReadBuffers sorts its buffer references into interleaved streams. Structure and
 * indices are read through SectionReader, bounded by the CPU section, while vertex data must start
 * after that section. A violated rule throws, so a Mesh is returned only when the whole record
 * passed.
 */
#include "game/prompts/mesh_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace Zeph::PromptModels {

namespace {

constexpr const char* kPastTheEnd = "read past the end of a record";

// Reads of the structure: wholly inside the CPU section, the bound tested without wrap-around.
class SectionReader {
public:
    // Keeps a reference, so the vector must outlive the reader. The limit must not exceed its
    // size, since Read tests against the limit alone; ReadMesh ensures this beforehand.
    SectionReader(const std::vector<u8>& bytes, u32 limit) : bytes_(bytes), limit_(limit) {}

    template <typename T>
    T Read(u32 offset) const {
        if (u64{offset} + sizeof(T) > limit_) {
            ThrowRuntimeError(kPastTheEnd);
        }
        T v;
        std::memcpy(&v, bytes_.data() + offset, sizeof(T));
        return v;
    }

    // An offset stored relative to its own field; the sum wraps as the game's pointers do.
    u32 Relative(u32 field) const { return field + Read<u32>(field); }

private:
    const std::vector<u8>& bytes_;
    u64 limit_;
};

u32 FormatOf(u32 descriptor) {
    // The low byte of this key is the attribute id that ReadBuffers stores, so a format is
    // recognised only together with its id: 0x0701 is id 1 as three floats. Other pairs give 0 and
    // stay undecoded.
    switch ((descriptor >> 8) & 0xffff) {
    case 0x020C:
    case 0x0701:
        return 1;
    case 0x0502:
        return 2;
    case 0x000F:
    case 0x020F:
        return 3;
    case 0x0012:
    case 0x0013:
        return 4;
    default:
        return 0;
    }
}

u32 FormatBytes(u32 format) {
    return format == 1 ? 12 : 8;
}

void ReadBuffers(MeshSegment& segment, u64 payload_size, u32 cpu_size) {
    std::vector<BufferRef> sorted = segment.bufferRefs;
    // Ascending order lets the first reference of a vertex set the stream's base. With stride 24,
    // references at 1000, 1012 and 1020 become offsets 0, 12 and 20 of one stream, while 1024
    // starts another.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const BufferRef& a, const BufferRef& b) { return a.dataOffset < b.dataOffset; });
    for (const BufferRef& ref : sorted) {
        // The top byte holds the stride in 4-byte units: 0x06 means 24 bytes. The product with
        // vertexCount fits 32 bits because ReadPart has already limited the count to 0xffff.
        const u32 stride = (ref.word2 >> 24) * 4;
        if (stride == 0 || ref.word3 != stride * segment.vertexCount || ref.dataOffset < cpu_size ||
            ref.dataOffset >= payload_size) {
            ThrowRuntimeError("invalid vertex stream");
        }
        auto buffer = std::find_if(segment.streams.begin(), segment.streams.end(), [&](const VertexStream& s) {
            return s.dataOffset <= ref.dataOffset && ref.dataOffset < u64{s.dataOffset} + s.stride;
        });
        if (buffer == segment.streams.end()) {
            segment.streams.push_back({ref.dataOffset, stride, {}});
            // push_back may move the storage, so the iterator is taken anew.
            buffer = segment.streams.end() - 1;
        }
        if (buffer->stride != stride || u64{buffer->dataOffset} + ref.word3 > payload_size) {
            ThrowRuntimeError("invalid vertex buffer");
        }
        buffer->attributes.push_back(
            {static_cast<u8>(ref.word2 >> 8), ref.dataOffset - buffer->dataOffset, FormatOf(ref.word2)});
    }
    for (const VertexStream& buffer : segment.streams) {
        for (size_t k = 0; k < buffer.attributes.size(); ++k) {
            const VertexAttribute& a = buffer.attributes[k];
            // An attribute's room ends at the next one's offset or at the stride. Three floats at
            // 0 followed by an attribute at 8 have 8 bytes for 12 and are refused.
            const u32 end = k + 1 < buffer.attributes.size() ? buffer.attributes[k + 1].offset : buffer.stride;
            if (a.format != 0 && end - a.offset < FormatBytes(a.format)) {
                ThrowRuntimeError("invalid vertex attribute");
            }
        }
    }
}

MeshSegment ReadPart(const SectionReader& in, u32 part, u64 payload_size, u32 cpu_size) {
    if (in.Read<u32>(part + 24) != 32) {
        ThrowRuntimeError("unexpected part layout");
    }
    const u32 sub = part + 32;
    if (in.Read<u16>(sub + 8) != 1) {
        ThrowRuntimeError("unexpected part layout");
    }
    MeshSegment s;
    const u32 entries = in.Relative(sub + 20);
    const u16 stream_count = in.Read<u16>(sub);
    for (u32 k = 0; k < stream_count; ++k) {
        const u32 entry = entries + 12 * k;
        s.bufferRefs.push_back({entry, entry + in.Read<u32>(entry), in.Read<u32>(entry + 4), in.Read<u32>(entry + 8)});
    }
    const u32 header = in.Relative(sub + 24);
    s.headerOffset = header;
    s.vertexCount = in.Read<u32>(header);
    // The count is in the upper 24 bits: 0x00000C00 means 12 triangles, whose indices take 72
    // bytes.
    s.triangleCount = in.Read<u32>(header + 4) >> 8;
    s.indexOffset = in.Relative(header + 8);
    // These limits must hold before the loop below, whose cast to u32 relies on the index range
    // ending inside the section.
    if (u64{header} + 16 > cpu_size || u64{s.indexOffset} + 6 * u64{s.triangleCount} > cpu_size ||
        s.vertexCount > 0xffff) {
        ThrowRuntimeError("invalid mesh segment");
    }
    // The generators index native vertex arrays with these, so they are checked once here.
    for (u64 k = 0; k < 3 * u64{s.triangleCount}; ++k) {
        if (in.Read<u16>(static_cast<u32>(s.indexOffset + 2 * k)) >= s.vertexCount) {
            ThrowRuntimeError("mesh index is out of bounds");
        }
    }
    ReadBuffers(s, payload_size, cpu_size);
    return s;
}

} // namespace

// Control doesn't come back from here, which is why case 0 of WriteAttributeValue needs no break.
void ThrowRuntimeError(std::string_view message) {
    throw std::runtime_error(std::string(message));
}

Mesh ReadMesh(const u8* payload, u64 size) {
    Mesh mesh;
    if (payload == nullptr || size < 4) {
        ThrowRuntimeError(kPastTheEnd);
    }
    mesh.bytes.assign(payload, payload + size);
    u32 word = 0;
    std::memcpy(&word, payload, 4);
    // Bits 8 to 15 are masked out, so that byte may have any value.
    if ((word & 0xFFFF00FFu) != 0x0001000Du) {
        ThrowRuntimeError("not a mesh group");
    }
    if (size < 8) {
        ThrowRuntimeError(kPastTheEnd);
    }
    std::memcpy(&mesh.cpuSectionSize, payload + 4, 4);
    if (mesh.cpuSectionSize > size) {
        ThrowRuntimeError("invalid mesh CPU section");
    }
    // The set count is a u16 at offset 8, so the section needs at least 10 bytes.
    if (mesh.cpuSectionSize < 10) {
        ThrowRuntimeError(kPastTheEnd);
    }
    const SectionReader in(mesh.bytes, mesh.cpuSectionSize);
    const u16 sets = in.Read<u16>(8);
    for (u32 i = 0; i < sets; ++i) {
        const u32 set = in.Read<u32>(24 + 4 * i);
        // This offset counts from the set itself, not from its field: a set at 100 with 32 stored
        // at 104 leads to 132.
        const u32 segment = set + in.Read<u32>(set + 4);
        const u32 list = in.Relative(segment + 16);
        // Each set adds one list, even if it stays empty, so a part index equals the set's index
        // in the record.
        std::vector<MeshSegment>& parts = mesh.parts.emplace_back();
        const u16 part_count = in.Read<u16>(segment + 4);
        for (u32 j = 0; j < part_count; ++j) {
            parts.push_back(ReadPart(in, in.Relative(list + 4 * j), size, mesh.cpuSectionSize));
        }
    }
    return mesh;
}

u16 EncodeHalf(double value) {
    const u16 sign = std::signbit(value) ? 0x8000 : 0;
    if (std::isnan(value)) {
        return 0x7E00;
    }
    const double a = std::abs(value);
    if (a < 0x1p-14) {
        // Below 2^-14 the result counts steps of 2^-24. Rounding up to 1024 gives 0x0400, which is
        // the smallest normal value.
        return static_cast<u16>(sign | static_cast<u16>(std::nearbyint(a * 0x1p24)));
    }
    if (std::isinf(a)) {
        return sign | 0x7C00;
    }
    int e = 0;
    const double m = std::frexp(a, &e);
    // The scaled mantissa lies between 1024 and 2048; reaching 2048 carries into the exponent. So
    // 65504 gives 2047 and 0x7BFF, while 65520 gives 2047.5, rounds to 2048 and ends as 0x7C00.
    const double rounded = std::nearbyint(m * 2048.0);
    const int exponent = rounded == 2048.0 ? e + 1 : e;
    if (exponent >= 17) {
        return sign | 0x7C00;
    }
    const u16 mantissa = rounded == 2048.0 ? 0 : static_cast<u16>(rounded - 1024.0);
    return static_cast<u16>(sign | (exponent + 14) << 10 | mantissa);
}

void WriteAttributeValue(u32 format, u8* destination, const Vec4& value) {
    switch (format) {
    case 0:
        ThrowRuntimeError("an attribute of unknown format was replaced");
    case 1:
    case 3:
        for (int k = 0; k < (format == 1 ? 3 : 2); ++k) {
            const float f = static_cast<float>(value[k]);
            std::memcpy(destination + 4 * k, &f, 4);
        }
        return;
    case 2: {
        // Stores the direction only: (0, 3, 4) has length 5 and becomes 0, 19660, 26214. The
        // fourth component is always 32767, whatever value[3] holds, and a zero vector is divided
        // by 1.
        double length = std::sqrt(value[0] * value[0] + value[1] * value[1] + value[2] * value[2]);
        if (length == 0.0) {
            length = 1.0;
        }
        s16 out[4] = {0, 0, 0, 32767};
        for (int k = 0; k < 3; ++k) {
            const double v = std::nearbyint(value[k] * 32767.0 / length);
            // A NaN component (or one of an infinite vector) has no direction to keep.
            out[k] = std::isfinite(v) ? static_cast<s16>(std::clamp(v, -32768.0, 32767.0)) : 0;
        }
        std::memcpy(destination, out, sizeof(out));
        return;
    }
    case 4:
        for (int k = 0; k < 4; ++k) {
            const u16 h = EncodeHalf(value[k]);
            std::memcpy(destination + 2 * k, &h, 2);
        }
        return;
    default:
        return;
    }
}

std::string InvalidIndicesMessage(int outer, int inner) {
    return fmt::format("invalid indices for part {},{}", outer, inner);
}

std::string MissingAttributeMessage(u8 id) {
    // The id is printed in hexadecimal with its prefix, so 15 appears as 0xf.
    return fmt::format("attribute {:#x} is missing", id);
}

std::string AttributeCountMessage(u8 id, u64 values, int vertex_count) {
    return fmt::format("attribute {:#x} has {} values, not {}", id, values, vertex_count);
}

} // namespace Zeph::PromptModels
