// Preparation and gathering of one pixel stage with eight constant ranges, four textures and four
// samplers: the unchanged draw (a binding-cache hit) and a miss (a new texture generation each
// time, so slots are made and the stage is resolved again, from the thread's map).
#include <cstring>
#include <map>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/vulkan/stages/gather.h"

namespace {

// The fake guest memory is 16 KiB from here: the program at the start, the descriptors 4 KiB on
// and the constants 8 KiB on.
constexpr u64 kBase = 0x100000;
constexpr u64 kProgram = kBase;
constexpr u64 kDescriptors = kBase + 0x1000;
constexpr u64 kConstants = kBase + 0x2000;

struct Memory {
    std::vector<u8> bytes = std::vector<u8>(0x4000, 0);
};

// Serves guest addresses from the byte vector and returns null for a range that is not wholly
// inside it.
const void* Read(void* context, const void* guest, u64 length) {
    auto& m = *static_cast<Memory*>(context);
    const u64 at = reinterpret_cast<u64>(guest);
    // The length is compared with what is left rather than added to the address, so a huge length
    // can't wrap around: at 0x103FF0 there are 16 bytes left, and a read of 32 is refused.
    if (at < kBase || at - kBase > m.bytes.size() || length > m.bytes.size() - (at - kBase)) {
        return nullptr;
    }
    return m.bytes.data() + (at - kBase);
}

// Answers at once with an invented module handle, so the benchmarks contain no compile time. The
// handle must be non-null for Usable to accept it and is never passed to Vulkan, which is why
// Destroy does nothing.
class FakeCompiler final : public Gpu::StageCompiler {
public:
    std::shared_future<Gpu::Compiled> Start(const Gpu::StageRequest& r, u64 a) override {
        std::promise<Gpu::Compiled> p;
        p.set_value(CompileNow(r, a));
        return p.get_future().share();
    }
    Gpu::Compiled CompileNow(const Gpu::StageRequest& r, u64) override {
        Gpu::Compiled c;
        c.key = r.inputKey;
        c.module = reinterpret_cast<VkShaderModule>(0x100);
        return c;
    }
    bool Cached(u64) override { return false; }
    bool Usable(u8, const Gpu::Compiled& c) override { return c.module != nullptr; }
    void Destroy(const Gpu::Compiled&) override {}
};

// Holds everything one stage needs. The resolution is built from the tables and the compiler, and
// the gathering from the scans and the resolution, so the order of these members matters. Hooks
// and pointers refer back into the object, so it must not be copied or moved.
struct Draw {
    Memory memory;
    Gpu::ScanMap scans;
    Gpu::ShaderTables tables;
    FakeCompiler compiler;
    Gpu::StageResolution resolution{tables, compiler};
    Gpu::StageGathering g{scans, resolution};
    Gpu::GatherThread t;
    Gpu::ProgramLoadScan scan;
    std::atomic<u64> generation{0};
    u32 userData[16] = {};
    Gpu::StageRegisters registers;
    std::vector<u32> words;
    std::map<u64, u64> pageValues;

    Draw() {
        const u32 program[4] = {0xBEEB03FF, 1, 0xBF810000, 0xBF810000};
        std::memcpy(memory.bytes.data(), program, sizeof(program));
        for (u32 i = 0; i < 8; ++i) { // four T#s then four S#s, behind the pointer in s[0:1]
            // Samplers are 16 bytes but are spaced 32 apart like the textures, to match the 32 × i
            // offsets of the slots below: slot 5 is read at byte 160.
            u32* d = reinterpret_cast<u32*>(memory.bytes.data() + 0x1000 + 32 * i);
            d[0] = 0x1000 * i;
            d[3] = 9u << 28;
        }
        // Both addresses fit in 32 bits, so the upper dword of each pointer stays at its initial
        // zero.
        userData[0] = static_cast<u32>(kDescriptors);
        userData[2] = static_cast<u32>(kConstants);
        for (u32 i = 0; i < 4; ++i) {
            scan.slots.push_back({0, {0, 1, {32 * i}}, 0});
        }
        for (u32 i = 4; i < 8; ++i) {
            scan.slots.push_back({2, {0, 1, {32 * i}}, 0});
        }
        for (u32 i = 0; i < 8; ++i) {
            // The ranges are adjacent and 64 bytes long: range 1 covers bytes 64 to 128, and all
            // eight together 512 bytes.
            scan.constants.push_back({{2, 0, {}}, 64 * i, 64 * i + 64, 0});
        }
        const Gpu::CpuRead read{&memory, Read};
        g.services.read = read;
        g.services.noteRead = [](u64, u64) {};
        // Tests for the page first, because indexing the map directly would insert an entry for
        // each unknown page. Only the program's page is given a value; the others read as 0.
        g.services.pageValue = [this](u64 page) { return pageValues.count(page) ? pageValues[page] : 0; };
        pageValues[kProgram / 4096] = 1;
        g.reads.read = [](u64, u64) { return true; };
        // The first dwords of the samplers differ (0x4000 to 0x7000), so each gets its own
        // non-zero slot.
        g.samplerSlot = [](const u32* s) { return s[0] + 1; };
        // Held by pointer, so a bump in MissedDraw is visible to the next Gather.
        g.textureGeneration = &generation;
        g.mirrorEnd = 1ull << 40;
    }
    // Prepares as Draw does, then gathers with the bench's own scan in place of the analysis.
    void Gather() {
        Gpu::PrepareStage(g.services, t.programs, scans, 1, kProgram, userData, 0, 0, false, t.request);
        // Has to follow PrepareStage, which fills the request, and the descriptors must then be
        // read again to match this scan.
        t.request.scan = &scan;
        // The request is kept between draws; without this, every draw would add another eight
        // descriptors.
        t.request.slotDescriptors.clear();
        for (const Gcn::ResourceRecord& s : scan.slots) {
            t.request.slotDescriptors.push_back(
                Gpu::ResolvePath(g.services.read, userData, s.path, s.kind == 2 ? 16 : 32));
        }
        Gpu::GatherCall call;
        call.stage = 1;
        call.address = kProgram;
        call.userData = userData;
        call.prepared = true;
        call.registers = &registers;
        Gpu::ShaderRef shader;
        u64 mask = 0;
        Gpu::GatherStageResources(g, t, call, words, shader, mask);
        benchmark::DoNotOptimize(shader);
    }
};

void UnchangedDraw(benchmark::State& state) {
    Draw d;
    u32 frame = 0;
    for (auto _ : state) {
        // The gathering keeps the frame number in two places, and both are advanced before each
        // draw.
        d.g.services.frameNumber = ++frame; // the program is revalidated every time
        d.g.reads.frameNumber = frame;
        d.Gather();
    }
    // A total over the whole run, to be read against the number of iterations.
    state.counters["hits"] = static_cast<double>(d.t.cacheHits);
}
BENCHMARK(UnchangedDraw);

void MissedDraw(benchmark::State& state) {
    Draw d;
    u32 frame = 0;
    for (auto _ : state) {
        d.g.services.frameNumber = ++frame;
        d.g.reads.frameNumber = frame;
        // The bump comes before the gathering, so that each draw, the first included, sees a
        // generation not used before.
        d.generation.fetch_add(1);
        d.Gather();
    }
    state.counters["hits"] = static_cast<double>(d.t.cacheHits);
}
BENCHMARK(MissedDraw);

} // namespace
