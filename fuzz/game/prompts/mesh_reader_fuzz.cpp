// A mesh-group payload of any bytes, or a well-formed one with bytes set by the input: ReadMesh either parses it or fails with a message, and every
// generator run on what it parsed gives geometry whose indices name existing vertices (or fails
// with a message); the encoders take every generated value, NaN included.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz/support/byte_reader.h"
#include "game/prompts/keycap.h"
#include "game/prompts/mesh_reader.h"
#include "game/prompts/variant_generators.h"
#include "tests/game/prompts/mesh_group_writer.h"

namespace {

using namespace Zeph::PromptModels;

void Check(const Mesh& mesh, const GeneratedSegments& out) {
    for (const auto& [key, g] : out) {
        const MeshSegment& native = mesh.parts.at(static_cast<size_t>(key.first)).at(static_cast<size_t>(key.second));
        size_t vertices = native.vertexCount;
        if (!g.keepNativeVertices) {
            vertices = g.attributes.empty() ? 0 : g.attributes.begin()->second.size();
        }
        for (u32 i : g.indices) {
            if (i >= vertices) {
                __builtin_trap();
            }
        }
        u8 scratch[16];
        for (const auto& [id, values] : g.attributes) {
            for (const Vec4& v : values) {
                for (u32 format = 1; format <= 4; ++format) {
                    WriteAttributeValue(format, scratch, v);
                }
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzSupport::ByteReader in{data, size};
    const auto flags = in.Take<std::uint8_t>();
    const char letter = static_cast<char>(in.Take<std::uint8_t>());
    std::vector<std::uint8_t> payload;
    if ((flags & 8) != 0) {
        // A well-formed group of four round buttons with some of its bytes set by the input, so
        // the generators see parts that almost parse.
        static const std::vector<std::uint8_t> base = [] {
            using PromptFixture::RoundButton;
            return PromptFixture::WriteMeshGroup(
                       {{RoundButton(0, 0, 1, 0.4), RoundButton(0.5, 0, 1, 0.3)}, {RoundButton(0, 0, 1, 0.4)},
                        {RoundButton(0, 0, 1, 0.4, 2, 6)}, {RoundButton(1, 0, 1, 0.4, 2, 6)}})
                .bytes;
        }();
        payload = base;
        while (in.size >= 3) {
            const auto at = in.Take<std::uint16_t>();
            payload[at % payload.size()] = in.Take<std::uint8_t>();
        }
    } else {
        payload.assign(in.data, in.data + in.size);
    }
    // Mostly a valid header word and CPU section size, so the walk gets past them.
    if ((flags & 1) != 0 && (flags & 8) == 0 && payload.size() >= 8) {
        const std::uint32_t word = 0x0001000D;
        std::memcpy(payload.data(), &word, 4);
        std::uint32_t cpu = 0;
        std::memcpy(&cpu, payload.data() + 4, 4);
        cpu = static_cast<std::uint32_t>(cpu % (payload.size() + 1));
        std::memcpy(payload.data() + 4, &cpu, 4);
    }
    Mesh mesh;
    try {
        mesh = ReadMesh(payload.data(), payload.size());
    } catch (const std::runtime_error&) {
        return 0;
    }
    const UvRect rect{0.25, 0.5, 0.75, 1.0};
    SegmentKey key{(flags >> 1) & 1, (flags >> 2) & 1};
    ShellModel keycap;
    bool have_keycap = false;
    try {
        MakeKeycapTemplate(keycap, mesh, mesh.parts.at(0).at(0));
        have_keycap = true;
    } catch (const std::exception&) {
    }
    std::vector<MeshGenerator> generators = {ReprojectFirstPart(),           ReprojectFirstTwoParts(),
                                             FlattenFirstPart(&rect),        FlattenAndNarrowFourParts(&rect),
                                             NarrowFourParts(),              SquircleThreeParts(),
                                             LetterButtonPart(&key, &letter)};
    if (have_keycap) {
        generators.push_back(KeycapPart(&key, &keycap));
    }
    for (const MeshGenerator& generate : generators) {
        try {
            Check(mesh, generate(mesh));
        } catch (const std::exception&) {
        }
    }
    return 0;
}
