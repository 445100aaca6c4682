/*
 * Rebuilds a parsed mesh payload around new triangle lists and vertex data and appends it to an
 * archive as a new record. AddMeshVariant reads the source mesh, hands it to the generator and
 * passes the result to WriteMeshVariant. There the payload grows in two buffers, a head of CPU
 * section plus new indices and a tail of old data plus new streams, joined only at the end.
 * Positions in the tail are therefore written as `start` plus the place in the tail, and the head
 * must have its final length before the first pointer is written.
 */
#include "game/prompts/mesh_variants.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "game/prompts/mesh_reader.h"
#include "orbis/common/checked_lookup.h"

namespace Zeph::PromptModels {

namespace {

[[noreturn]] void PastEnd() {
    throw std::runtime_error("read past the end of a record");
}

// A size already on the boundary stays as it is: with a multiple of 4, 13 becomes 16 and 16 stays
// 16.
void Pad(std::vector<u8>& v, size_t multiple) {
    v.resize((v.size() + multiple - 1) / multiple * multiple, 0);
}

// Overwrites words in place and never grows the buffer. The offset is compared before the
// subtraction, which could otherwise wrap and let a bad offset through.
void Store(std::vector<u8>& v, u64 offset, std::initializer_list<u32> words) {
    if (offset > v.size() || v.size() - offset < words.size() * 4) {
        PastEnd();
    }
    for (const u32 w : words) {
        std::memcpy(v.data() + offset, &w, 4);
        offset += 4;
    }
}

u32 Load(const std::vector<u8>& v, u64 offset) {
    if (offset > v.size() || v.size() - offset < 4) {
        PastEnd();
    }
    u32 w;
    std::memcpy(&w, v.data() + offset, 4);
    return w;
}

// Bytes one value of a format takes, so that no write leaves its vertex.
u32 FormatBytes(u32 format) {
    switch (format) {
    case 1:
        return 12;
    case 2:
    case 3:
    case 4:
        return 8;
    default:
        return 0;
    }
}

} // namespace

Mesh ReadMesh(const MeshSource& source, std::string_view hash) {
    const std::span<const u8> payload =
        FindRecord(source.archive, source.records, fmt::format("MG_{}_0", hash), kWadMesh);
    return source.codec.parse(payload.data(), payload.size());
}

std::vector<u8> WriteMeshVariant(const Mesh& mesh, const GeneratedSegments& entries, const MeshCodec& codec) {
    const u32 cpu = mesh.cpuSectionSize;
    // The last step writes the word at bytes 4 to 7 of the head, so a section shorter than 8 bytes
    // is refused.
    if (cpu > mesh.bytes.size() || cpu < 8) {
        PastEnd();
    }
    std::vector<u8> n_out(mesh.bytes.begin(), mesh.bytes.begin() + cpu);
    std::vector<u8> tail(mesh.bytes.begin() + cpu, mesh.bytes.end());

    struct Placed {
        const MeshSegment* segment;
        const Geometry* geometry;
        u32 vertices;
        u32 indexOffset;
    };
    std::vector<Placed> placed;
    for (const auto& [key, geometry] : entries) {
        const MeshSegment& segment = Common::CheckedAt(Common::CheckedAt(mesh.parts, static_cast<size_t>(key.first)),
                                                       static_cast<size_t>(key.second));
        u64 count = segment.vertexCount;
        // New vertices take their count from the first attribute, and the streams below hold each
        // attribute they use to it. No attributes gives 0, which the index check then refuses,
        // since no index is below 0.
        if (!geometry.keepNativeVertices) {
            count = geometry.attributes.empty() ? 0 : geometry.attributes.begin()->second.size();
        }
        const auto largest = std::max_element(geometry.indices.begin(), geometry.indices.end());
        // Indices are stored in 16 bits, which the limit on `count` ensures they fit. The empty
        // test has to come before `*largest`, which would otherwise read the end iterator.
        if (geometry.indices.empty() || geometry.indices.size() % 3 != 0 || count > 0xFFFF || *largest >= count) {
            throw std::runtime_error(InvalidIndicesMessage(key.first, key.second));
        }
        Pad(n_out, 4);
        // The offset is taken after the padding: a list of 3 indices fills 6 bytes, and the next
        // one starts 8 bytes after it.
        placed.push_back({&segment, &geometry, static_cast<u32>(count), static_cast<u32>(n_out.size())});
        for (const u32 i : geometry.indices) {
            const u16 x = static_cast<u16>(i);
            const u8* b = reinterpret_cast<const u8*>(&x);
            n_out.insert(n_out.end(), b, b + 2);
        }
    }
    Pad(n_out, 16);
    // From here until the tail is appended the head must keep its size, as `start` goes into every
    // pointer.
    const u64 start = n_out.size();

    // Every descriptor points at its data relative to itself; the data all moves by start - cpu.
    for (const auto& part : mesh.parts) {
        for (const MeshSegment& segment : part) {
            for (const BufferRef& ref : segment.bufferRefs) {
                // With cpu 0x100, start 0x140, data at 0x180 and the descriptor at 0x40, the data
                // moves to 0x1C0 and the stored word is 0x180. Segments without new geometry need
                // this too, since their data moves as well.
                Store(n_out, ref.descriptorOffset,
                      {static_cast<u32>(u64{ref.dataOffset} + start - cpu - ref.descriptorOffset)});
            }
        }
    }

    for (const Placed& p : placed) {
        const MeshSegment& segment = *p.segment;
        for (const VertexStream& stream : segment.streams) {
            // `start` is a multiple of 16, so aligning within the tail also aligns the stream in
            // the joined payload.
            Pad(tail, 16);
            const u64 at = tail.size();
            const u64 bytes = u64{p.vertices} * stream.stride;
            std::vector<u8> buffer(bytes, 0);
            // Native bytes go in first, so attributes the generator left out keep their old values
            // and the others are written over them.
            if (p.geometry->keepNativeVertices) {
                if (stream.dataOffset > mesh.bytes.size() || mesh.bytes.size() - stream.dataOffset < bytes) {
                    PastEnd();
                }
                std::memcpy(buffer.data(), mesh.bytes.data() + stream.dataOffset, bytes);
            }
            for (const VertexAttribute& attribute : stream.attributes) {
                const auto values = p.geometry->attributes.find(attribute.id);
                if (values == p.geometry->attributes.end()) {
                    if (!p.geometry->keepNativeVertices) {
                        throw std::runtime_error(MissingAttributeMessage(attribute.id));
                    }
                    continue;
                }
                if (values->second.size() != p.vertices) {
                    throw std::runtime_error(AttributeCountMessage(attribute.id, values->second.size(),
                                                                   static_cast<int>(p.vertices)));
                }
                if (u64{attribute.offset} + FormatBytes(attribute.format) > stream.stride) {
                    PastEnd();
                }
                for (u32 j = 0; j < p.vertices; ++j) {
                    codec.encode(attribute.format, buffer.data() + u64{j} * stream.stride + attribute.offset,
                                 values->second[j]);
                }
            }
            tail.insert(tail.end(), buffer.begin(), buffer.end());
            for (const BufferRef& ref : segment.bufferRefs) {
                // An entry belongs to this stream when its data begins inside the stream's first
                // vertex. That distance carries over: with stride 24, an entry 12 bytes in points
                // 12 bytes into the new stream.
                if (ref.dataOffset >= stream.dataOffset && ref.dataOffset - stream.dataOffset < stream.stride) {
                    Store(n_out, ref.descriptorOffset,
                          {static_cast<u32>(start + at + (ref.dataOffset - stream.dataOffset) - ref.descriptorOffset),
                           ref.word2, static_cast<u32>(bytes)});
                }
            }
        }
        // The triangle count takes the upper 24 bits and the low byte is kept: 12 triangles over a
        // low byte of 0x05 give 0xC05.
        const u32 low = Load(n_out, u64{segment.headerOffset} + 4) & 0xFF;
        // The index offset is relative to the word that holds it, 8 bytes into the header, hence
        // the final - 8.
        Store(n_out, segment.headerOffset,
              {p.vertices, static_cast<u32>(p.geometry->indices.size() / 3) << 8 | low,
               p.indexOffset - segment.headerOffset - 8});
    }
    Store(n_out, 4, {static_cast<u32>(start)});
    n_out.insert(n_out.end(), tail.begin(), tail.end());
    return n_out;
}

void AddMeshVariant(const MeshSource& source, std::vector<u8>& out, char letter, std::string_view hash,
                    const MeshGenerator& generator) {
    const Mesh mesh = ReadMesh(source, hash);
    const GeneratedSegments entries = generator(mesh);
    const std::vector<u8> payload = WriteMeshVariant(mesh, entries, source.codec);
    // The cache's reader accepts mesh names only with the prefix " MX_" or " MK_", so the leading
    // space and the letter both matter.
    const std::string name = fmt::format(" M{}_{}_0", letter, hash);
    AppendRecord(out, kWadMesh, name.data(), name.size(), payload.data(), static_cast<u32>(payload.size()));
}

} // namespace Zeph::PromptModels
