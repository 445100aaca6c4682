// A mesh record of any bytes, with a segment whose offsets, counts and formats also come from the
// input: every reader either decodes within the record or fails with a message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fuzz/support/byte_reader.h"
#include "game/prompts/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Zeph::PromptModels;
    FuzzSupport::ByteReader in{data, size};
    MeshSegment s;
    s.vertexCount = in.Take<std::uint32_t>() % 0x20000; // beyond the 0xffff limit too
    s.triangleCount = in.Take<std::uint32_t>() % 0x10000;
    s.indexOffset = in.Take<std::uint32_t>();
    const std::size_t streams = in.Take<std::uint8_t>() % 3;
    for (std::size_t i = 0; i < streams; ++i) {
        VertexStream stream;
        stream.dataOffset = in.Take<std::uint32_t>();
        stream.stride = in.Take<std::uint32_t>();
        const std::size_t attributes = in.Take<std::uint8_t>() % 4;
        for (std::size_t a = 0; a < attributes; ++a) {
            stream.attributes.push_back({in.Take<std::uint8_t>(), in.Take<std::uint32_t>(), in.Take<std::uint8_t>() % 6u});
        }
        s.streams.push_back(stream);
    }
    Mesh mesh;
    mesh.bytes.assign(in.data, in.data + in.size);
    mesh.parts = {{s}};
    try {
        mesh.ReadAttributes(s);
    } catch (const std::exception&) {
    }
    try {
        mesh.ReadPositions(s);
    } catch (const std::exception&) {
    }
    try {
        mesh.ReadIndices(s);
    } catch (const std::exception&) {
    }
    return 0;
}
