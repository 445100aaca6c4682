// Guest code is outside input: recovery, liveness and static patching of arbitrary bytes must
// stay inside the module, whatever the bytes decode to.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>

#include "orbis/core/cpu_patches/patch_rules.h"
#include "orbis/core/cpu_patches/static_patch.h"
#include "orbis/core/cpu_patches/trampolines.h"
#include <xbyak/xbyak.h>

namespace {

constexpr std::size_t kImage = 0x4000;

struct FuzzModule {
    FuzzModule() {
        // Guard pages on both sides turn any read outside the module into a crash.
        const std::size_t total = kImage + Core::kTrampolineAreaSize + 2 * 4096;
        auto* p = static_cast<std::uint8_t*>(
            mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        mprotect(p + 4096, kImage + Core::kTrampolineAreaSize, PROT_READ | PROT_WRITE | PROT_EXEC);
        base = reinterpret_cast<std::uint64_t>(p + 4096);
        state = &Core::RegisterModulePatchState(base, kImage);
        Core::SetPretendHostWithoutSse4a(true);
    }
    std::uint64_t base;
    Core::ModulePatchState* state;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzModule module;
    if (size < 2) {
        return 0;
    }
    // First byte: how many function starts follow (2 bytes each), then the code.
    const std::size_t starts_count = data[0] % 8;
    const std::size_t header = 1 + starts_count * 2;
    if (size < header) {
        return 0;
    }
    const std::size_t code_size = std::min(size - header, kImage);
    auto* image = reinterpret_cast<std::uint8_t*>(module.base);
    std::memset(image, 0xCC, kImage);
    std::memcpy(image, data + header, code_size);
    std::uint64_t starts[8];
    for (std::size_t i = 0; i < starts_count; ++i) {
        starts[i] = module.base + (data[1 + i * 2] | data[2 + i * 2] << 8) % kImage;
    }
    auto& s = *module.state;
    s.patched_addresses.clear();
    s.written_ranges.clear();
    s.trampoline_exhausted = false;
    s.trampoline_code->setSize(0);
    Core::StaticPatchCounters counters;
    const bool red_zone = data[0] & 8;
    Core::PatchSegmentStatically(counters, module.base, kImage, starts, starts_count, red_zone);
    return 0;
}
