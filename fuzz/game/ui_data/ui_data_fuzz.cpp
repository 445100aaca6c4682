// Random windows of the synthetic UI and level archives at a random screen shape: the fix writes
// only inside the window, and whatever it changes there it changes the same way in the whole file
// fixed at once (a window can only miss fixes, never make others).
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "game/patches/ui_data_fix.h"
#include "support/ui_wad_fixture.h"

namespace {

struct File {
    std::string_view path;
    TestSupport::SparseFile sparse;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> fixed;
};

constexpr float kAspects[4] = {0.0f, 9.0f * 2560 / 1080 - 16, 9.0f * 1280 / 960 - 16, 9.0f * 3840 / 1080 - 16};

File& FileFor(unsigned index, unsigned aspect) {
    static File files[3][4];
    File& f = files[index][aspect];
    if (f.plain.empty()) {
        const std::string_view paths[3] = {Zeph::Patches::kRuiPath, Zeph::Patches::kShellPath,
                                           Zeph::Patches::kTql600Path};
        f.path = paths[index];
        f.sparse = index == 0 ? TestSupport::SyntheticRui()
                   : index == 1 ? TestSupport::SyntheticShell()
                                : TestSupport::SyntheticTql600();
        f.plain = f.sparse.Whole();
        f.fixed = f.plain;
        Zeph::Patches::FixUiData(f.path, 0, f.fixed.data(), f.fixed.size(), kAspects[aspect]);
    }
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10) {
        return 0;
    }
    File& f = FileFor(data[0] % 3, data[1] % 4);
    std::uint32_t position;
    std::uint32_t length;
    std::memcpy(&position, data + 2, 4);
    std::memcpy(&length, data + 6, 4);
    // Windows gather near the records, where the coverage tests bite.
    const std::uint64_t near = f.sparse.pieces[position % f.sparse.pieces.size()].first;
    const std::uint64_t t = (near + (position >> 8) % 4096) - std::min<std::uint64_t>(near, (position >> 20) * 97);
    const std::uint64_t n = std::min<std::uint64_t>(length % (1u << 16), t < f.plain.size() ? f.plain.size() - t : 0);
    std::vector<std::uint8_t> window(f.plain.begin() + static_cast<long>(std::min<std::uint64_t>(t, f.plain.size())),
                                     f.plain.begin() + static_cast<long>(std::min<std::uint64_t>(t + n, f.plain.size())));
    Zeph::Patches::FixUiData(f.path, t, window.data(), window.size(), kAspects[data[1] % 4]);
    for (std::size_t i = 0; i < window.size(); ++i) {
        if (window[i] != f.plain[t + i] && window[i] != f.fixed[t + i]) {
            std::abort();
        }
    }
    return 0;
}
