#pragma once
// Synthetic stand-ins for the game's R_UI.WAD, SHELL.WAD and TQL600.WAD: sparse files of the real
// sizes' order with a few records where the UI data fix looks for them (a NUL-terminated name and
// the value the fix expects) and zeros elsewhere. Header-only, for tests, benchmarks and fuzzing.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

namespace TestSupport {

struct SparseFile {
    std::uint64_t size = 0;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> pieces; // offset, bytes

    void Put(std::uint64_t at, const void* bytes, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        pieces.emplace_back(at, std::vector<std::uint8_t>(p, p + n));
    }
    void Name(std::uint64_t at, std::string_view name) {
        Put(at, name.data(), name.size());
        Put(at + name.size(), "", 1);
    }
    void F32(std::uint64_t at, float v) { Put(at, &v, 4); }
    void U32(std::uint64_t at, std::uint32_t v) { Put(at, &v, 4); }
    void U16(std::uint64_t at, std::uint16_t v) { Put(at, &v, 2); }

    // The bytes of [t, t + n) (cut at the end of the file).
    std::vector<std::uint8_t> Window(std::uint64_t t, std::uint64_t n) const {
        if (t >= size) {
            return {};
        }
        n = std::min(n, size - t);
        std::vector<std::uint8_t> out(n, 0);
        for (const auto& [at, bytes] : pieces) {
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (at + i >= t && at + i < t + n) {
                    out[at + i - t] = bytes[i];
                }
            }
        }
        return out;
    }
    std::vector<std::uint8_t> Whole() const { return Window(0, size); }
    // A sparse host file with the same bytes.
    void WriteTo(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& [at, bytes] : pieces) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        out.close();
        std::filesystem::resize_file(path, size);
    }
};

// The offsets of the records below, for tests that look at them.
namespace UiWad {
inline constexpr std::uint64_t kPauseCam = 25125016 + 432;    // 32 -> camera width (wide)
inline constexpr std::uint64_t kPauseHeader = 26749896 + 156; // 400 -> right edge (wide)
inline constexpr std::uint64_t kCombatCam = 25122040 + 432;   // 32 -> camera width (both)
inline constexpr std::uint64_t kHudEdge = 26415048 + 156;     // "goblmainmeter" -12.2267
inline constexpr std::uint64_t kQuad = 26818176;              // Q4: |x| 16, |y| 9, z 0
inline constexpr std::uint64_t kBarHalf = 27391624 + 786;     // half 11 in "ANM_pb_l2_r2"
inline constexpr std::uint64_t kBarEdge = 27000000;           // a bar edge of -16.2
inline constexpr std::uint64_t kButtonHelp = 47502120;        // SHELL "gouibuttonhelpag"
inline constexpr std::uint64_t kHeader = 47474472 + 2304 * 3 + 568; // "gouivideoheaderag" -400
inline constexpr std::uint64_t kLevelFrom = 38445624;
inline constexpr std::uint64_t kLevelWords[8] = {38445704, 38445712, 38445900, 38446084,
                                                 38446100, 38446180, 38446196, 38446260};
} // namespace UiWad

inline SparseFile SyntheticRui() {
    using namespace UiWad;
    SparseFile f;
    f.size = 27600000;
    f.Name(25125016, "CAM_HUDPauseCam");
    f.F32(kPauseCam, 32.0f);
    f.Name(26749896, "gopauseheader");
    f.F32(kPauseHeader, 400.0f);
    f.Name(25122040, "CAM_HUDCombatCam");
    f.F32(kCombatCam, 32.0f);
    f.Name(26415048, "goblmainmeter");
    f.F32(kHudEdge, -12.2267f);
    const float xs[4] = {-16, 16, 16, -16};
    const float ys[4] = {-9, -9, 9, 9};
    for (int v = 0; v < 4; ++v) {
        f.F32(kQuad + 20 * v, xs[v]);
        f.F32(kQuad + 20 * v + 4, ys[v]);
    }
    f.Name(27391624, "ANM_pb_l2_r2");
    f.U16(kBarHalf, 0x4980);
    f.F32(kBarEdge, -16.2f);
    f.U32(kBarEdge + 8, 0xBE4CCC00);
    return f;
}

inline SparseFile SyntheticShell() {
    using namespace UiWad;
    SparseFile f;
    f.size = 48000000;
    f.Name(kButtonHelp, "gouibuttonhelpag");
    f.F32(kButtonHelp + 156, 400.0f);
    f.F32(kButtonHelp + 160, 0.0f);
    f.Name(47474472 + 2304 * 3, "gouivideoheaderag");
    f.F32(kHeader, -400.0f);
    return f;
}

inline SparseFile SyntheticTql600() {
    using namespace UiWad;
    SparseFile f;
    f.size = 38500000;
    f.Name(kLevelFrom, "ENV_evtDieGrp");
    f.Name(38445944, "ENZ_evtDieGrp");
    const std::uint32_t expected[8] = {std::bit_cast<std::uint32_t>(-24.0f), 0x419EEBDF,
                                       std::bit_cast<std::uint32_t>(-33.0f), 1218, 1218, 1218, 1218, 49345};
    for (int i = 0; i < 8; ++i) {
        f.U32(kLevelWords[i], expected[i]);
    }
    return f;
}

} // namespace TestSupport
