// Any bytes as the face-button atlas, of any size and level count: RelabelFaceButtons returns an
// empty output or a chain of the input's size, and reads nothing outside it. The keyboard labels
// come from a stand-in that draws images of the wrong size too.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/support/byte_reader.h"
#include "game/prompts/block_codec.h"
#include "game/prompts/relabel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Zeph::PromptModels;
    FuzzSupport::ByteReader in{data, size};
    const auto flags = in.Take<std::uint8_t>();
    const u32 width = 2000 + in.Take<std::uint8_t>() % 80;
    const u32 height = 400 + in.Take<std::uint16_t>() % 700;
    const u32 levels = in.Take<std::uint8_t>() % 4;
    const std::size_t label_side = in.Take<std::uint8_t>();
    // The chain from the rest of the input, repeated to the exact size unless the flags say not.
    std::vector<std::uint8_t> chain(in.data, in.data + in.size);
    if ((flags & 1) != 0) {
        const u64 want = MipChainSize(width, height, levels, false);
        if (chain.empty()) {
            chain.assign(want, 0x55);
        } else {
            const std::size_t have = chain.size();
            chain.resize(want);
            for (std::size_t i = have; i < chain.size(); ++i) {
                chain[i] = chain[i % have];
            }
        }
    }
    const std::string_view labels[4] = {"A", "", "Enter", "Space"};
    const LabelRenderer render = [&](std::vector<u8>& out, std::string_view label, s32, s32, double, double, double) {
        out.assign(label_side * label_side, static_cast<u8>(label.size() * 60));
    };
    std::vector<u8> out;
    RelabelFaceButtons(out, chain.data(), chain.size(), width, height, levels, labels, (flags & 2) != 0 ? 4 : 0,
                       render);
    if (!out.empty() && out.size() != chain.size()) {
        __builtin_trap();
    }
    return 0;
}
