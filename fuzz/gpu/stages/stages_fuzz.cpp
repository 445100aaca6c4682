// The program scan and the constant gathering over arbitrary guest bytes: a program header with
// any length, any code words, user data and descriptor paths of any shape, V#s whose sizes
// overflow or leave memory. Nothing is read outside the one readable region, and every constant
// word is either guest bytes or zero.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/vulkan/stages/gather.h"

namespace {

// Each input is read front to back: the first words become user data and a scan of up to three
// constant ranges, buffers and slots, and the rest becomes guest memory at kBase. Guest reads go
// through ReadRegion, which gives null outside that memory. The program readers run first, then
// the gather, with a compiler that never has a result. The gathered word count must match what the
// scan alone predicts.
void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

constexpr u64 kBase = 0x10000;

struct Region {
    std::vector<u8> bytes;
};

const void* ReadRegion(void* context, const void* guest, u64 length) {
    auto& r = *static_cast<Region*>(context);
    const u64 at = reinterpret_cast<u64>(guest);
    // Comparing length with the bytes left, not adding it to the offset, keeps a huge length from
    // wrapping past the check. With 16 bytes, kBase + 12 allows a length up to 4 and kBase + 16
    // only 0.
    if (at < kBase || at - kBase > r.bytes.size() || length > r.bytes.size() - (at - kBase)) {
        return nullptr;
    }
    return r.bytes.data() + (at - kBase);
}

class NoCompiler final : public Gpu::StageCompiler {
public:
    std::shared_future<Gpu::Compiled> Start(const Gpu::StageRequest&, u64) override {
        std::promise<Gpu::Compiled> p;
        p.set_value({});
        return p.get_future().share();
    }
    Gpu::Compiled CompileNow(const Gpu::StageRequest&, u64) override { return {}; }
    bool Cached(u64) override { return false; }
    bool Usable(u8, const Gpu::Compiled&) override { return false; }
    void Destroy(const Gpu::Compiled&) override {}
};

struct Reader {
    const u8* data;
    size_t size;
    size_t at = 0;
    // Bytes missing at the end of the input count as zero, so every field gets a value even from
    // an empty input.
    u32 Word() {
        u32 w = 0;
        for (int i = 0; i < 4 && at < size; ++i) {
            w |= u32{data[at++]} << (8 * i);
        }
        return w;
    }
};

Gpu::DescriptorPath Path(Reader& in) {
    const u32 w = in.Word();
    Gpu::DescriptorPath p;
    p.root = static_cast<u8>(w & 0x1F);
    p.depth = static_cast<u8>((w >> 5) & 3);
    for (u32& o : p.offsets) {
        o = in.Word() & 0xFFF;
    }
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    Reader in{data, size};
    u32 userData[16];
    for (u32& w : userData) {
        w = in.Word();
    }
    // User-data pointers point into the region often enough to reach it.
    userData[0] = static_cast<u32>(kBase + (userData[0] & 0xFF));
    userData[1] = 0;
    // Bits 0-1, 2-3 and 4-5 count the constants, buffers and slots, and the second byte picks the
    // stage: 0x129 gives 1, 2, 2 and stage 1.
    const u32 recordWord = in.Word();
    Gpu::ProgramLoadScan scan;
    for (u32 i = 0; i < (recordWord & 3); ++i) {
        Gpu::DescriptorPath p = Path(in);
        const u32 w = in.Word();
        scan.constants.push_back({p, w & 0x3FF, (w >> 10) & 0x3FF, static_cast<u8>((w >> 20) & 1)});
    }
    for (u32 i = 0; i < ((recordWord >> 2) & 3); ++i) {
        scan.buffers.push_back(Path(in));
    }
    for (u32 i = 0; i < ((recordWord >> 4) & 3); ++i) {
        const u32 w = in.Word();
        scan.slots.push_back({static_cast<u8>(w % 3), Path(in), 0});
    }

    Region region;
    // Must follow the last Word call, since in.at marks where guest memory starts.
    region.bytes.assign(data + in.at, data + size);
    const Gpu::CpuRead read{&region, ReadRegion};

    // The program scan: the header's length may claim anything.
    const Gpu::ProgramCode program = Gpu::ReadProgram(read, kBase, true);
    Check(program.dwords == 0 || program.dwords * 4 <= region.bytes.size());
    Gpu::ReadFetchShader(read, kBase);
    if (region.bytes.size() >= 4) {
        Gpu::FindFetchRegister({reinterpret_cast<const u32*>(region.bytes.data()), region.bytes.size() / 4});
    }

    Gpu::ScanMap scans;
    Gpu::ShaderTables tables;
    NoCompiler compiler;
    Gpu::StageResolution resolution{tables, compiler};
    resolution.frameDump = true;
    Gpu::StageGathering g{scans, resolution};
    g.services.read = read;
    // Accepts any non-empty range, even one outside the region, so ReadRegion can still return
    // null for it.
    g.reads.read = [](u64 b, u64 e) { return b < e; };
    g.mirrorEnd = 1ull << 40;
    g.samplerSlot = [](const u32*) { return 1u; };
    Gpu::GatherThread t;
    t.request.scan = &scan;
    for (const Gcn::ResourceRecord& s : scan.slots) {
        t.request.slotDescriptors.push_back(Gpu::ResolvePath(read, userData, s.path, s.kind == 2 ? 16 : 32));
    }
    Gpu::GatherCall call;
    call.userData = userData;
    call.prepared = true;
    call.stage = static_cast<u8>(recordWord >> 8) % 3;
    std::vector<u32> words;
    Gpu::ShaderRef shader;
    u64 mask = 0;
    Gpu::GatherStageResources(g, t, call, words, shader, mask);
    size_t expected = scan.slots.size();
    // Each slot adds one word and each range its whole dwords, whether or not its memory could be
    // read: 10 to 21 adds 2. The test for end > begin keeps a reversed range from wrapping to a
    // huge count.
    for (const Gcn::ConstantRange& c : scan.constants) {
        expected += c.end > c.begin ? (c.end - c.begin) / 4 : 0;
    }
    Check(words.size() == expected);
    return 0;
}
