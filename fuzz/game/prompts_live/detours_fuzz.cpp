// The registration detour over any record header and payload, with a fake handler table whose
// handler returns a resource made of input bytes too: the fixes, captures and layout walks stay
// inside their records and never let an error out.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "fuzz/support/byte_reader.h"
#include "game/patches/trampoline.h"
#include "game/prompts/live/load_fixes.h"
#include "game/prompts/live/prompt_state.h"
#include "game/prompts/live/resource_detours.h"

namespace {

using namespace Zeph::PromptModels;

constexpr std::array<std::string_view, 12> kNames = {
    "MG_5cef139e_0", "MG_e681102c_0", "MAT_minicircle_minigamecirclebutton", "TX9D590CC8.27D5BB88.dds",
    "TX2CDFA5F8.F2C4FECB.dds", "TXEACA5E71.B9CB5700.dds", "MG_fuzz_0", " MX_fuzz_0", " MK_fuzz_0",
    "SCP_L3Text", "TXFUZZ.dds", "TX"};

std::vector<std::uint8_t> g_resource;
std::uint64_t FuzzHandler(std::uint64_t, const std::uint8_t*, const std::uint8_t*) {
    return g_resource.empty() ? 0 : reinterpret_cast<std::uint64_t>(g_resource.data());
}

// The game's image as far as the handler table, the handler and its virtual table.
struct FakeImage {
    std::vector<std::uint64_t> words = std::vector<std::uint64_t>((kHandlerTable + 256 * 8) / 8 + 32, 0);
    FakeImage() {
        const std::size_t handler = words.size() - 16;
        const std::size_t vtable = words.size() - 14;
        words[vtable + 10] = reinterpret_cast<std::uint64_t>(&FuzzHandler);
        words[handler] = reinterpret_cast<std::uint64_t>(&words[vtable]);
        for (std::size_t i = 0; i < 256; i += 2) { // odd first bytes have no handler
            words[kHandlerTable / 8 + i] = reinterpret_cast<std::uint64_t>(&words[handler]);
        }
        Zeph::Patches::GameBase = reinterpret_cast<std::uint64_t>(words.data());
    }
};

void MakeReady() {
    ResetPromptStateForTest();
    PromptState& s = State();
    s.cachePath = "/fuzz";
    PromptTexture t;
    t.name = "TXFUZZ.dds";
    s.textures.push_back(t);
    s.texts = {{"SCP_L3Text", "LS", "l3"}};
    s.meshGroups["MG_fuzz_0"];
    s.ready = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FakeImage image;
    FuzzSupport::ByteReader in{data, size};
    const auto mode = in.Take<std::uint8_t>();
    if ((mode & 0x80) != 0) {
        MakeReady();
    } else {
        ResetPromptStateForTest();
    }
    std::vector<std::uint8_t> header(64, 0);
    const std::string_view name = kNames[(mode & 0x7F) % kNames.size()];
    std::memcpy(header.data() + 8, name.data(), name.size());
    const std::size_t payload_size = in.Take<std::uint16_t>() % 16384;
    std::vector<std::uint8_t> payload(payload_size + 1, 0);
    const std::size_t n = std::min(payload_size, in.size);
    std::memcpy(payload.data(), in.data, n);
    in.data += n;
    in.size -= n;
    const auto declared = static_cast<std::uint32_t>(payload_size);
    std::memcpy(header.data() + 4, &declared, 4);
    // The resource's size field tells the truth about its bytes, as the game's does.
    g_resource.assign(in.data, in.data + in.size);
    if (!g_resource.empty()) {
        g_resource.resize(std::max<std::size_t>(g_resource.size(), 64), 0);
        const auto t = static_cast<std::uint32_t>(g_resource.size());
        std::memcpy(g_resource.data() + 4, &t, 4);
    }
    OnResourceLoaded(header.data(), payload.data());
    if ((mode & 0x40) != 0 && !g_resource.empty()) {
        OnResourceReleased(reinterpret_cast<std::uint64_t>(g_resource.data()));
    }
    // The cores behind the hash gates, on the same payload.
    std::vector<std::uint8_t> copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(payload_size));
    try {
        RebuildCircleMesh(copy);
        SqueezeBumperMesh(copy);
    } catch (const std::exception&) {
    }
    return 0;
}
