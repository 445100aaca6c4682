// Random PM4 through the written-memory capture and its arming, and random buffer pairs through
// the byte diff and the change incident. Captures aimed outside the target's own pages are
// dropped before arming, so arming only ever protects those pages; every run gives them back.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "gpu/gpu_thread/arena_guards.h"
#include "gpu/gpu_thread/gpu_written.h"
#include "orbis/core/signals/signal_chain.h"

namespace {

constexpr u64 kFixedRegion = 0x20000000;
constexpr u64 kRegionSize = 0x20000;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

u8* Region() {
    static u8* region = [] {
        void* p = mmap(reinterpret_cast<void*>(kFixedRegion), kRegionSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        Check(p != MAP_FAILED);
        Check(Core::Signals::AddHandler(Zeph::S4::OnFault, Core::Signals::Position::First));
        return static_cast<u8*>(p);
    }();
    return region;
}

void FuzzCapture(const u8* data, size_t size) {
    u8* region = Region();
    const u64 lo = reinterpret_cast<u64>(region), hi = lo + kRegionSize;
    std::vector<u32> dwords(size / 4);
    std::memcpy(dwords.data(), data, dwords.size() * 4);
    for (size_t pos = 0; pos < dwords.size();) {
        const u32 header = dwords[pos];
        // Types other than 3 are one dword; the body is cut at the end of the input.
        const u32 count = (header >> 30) == 3 ? ((header >> 16) & 0x3FFF) + 1 : 0;
        const u32 body = static_cast<u32>(std::min<size_t>(count, dwords.size() - pos - 1));
        if ((header >> 30) == 3) {
            Zeph::S4::CaptureTargets(header, dwords.data() + pos + 1, body);
        }
        pos += 1 + body;
    }
    bool inside = true;
    for (const Zeph::S4::Capture& c : Zeph::S4::Testing::Captured()) {
        Check(c.begin < c.end && c.end - c.begin <= (256ull << 20) + 16);
        inside &= c.begin >= lo && c.end <= hi;
    }
    if (!inside) {
        Zeph::S4::Testing::Reset();
        return;
    }
    Zeph::S4::Arm();
    volatile u8 sink = 0;
    for (u64 p = lo; p < hi; p += 4096) {
        sink = sink + *reinterpret_cast<volatile u8*>(p); // every armed page faults once and reads
    }
    Zeph::S4::Arm(); // gives the pages back
    for (const Zeph::S4::ArmedRange& r : Zeph::S4::Testing::Armed()) {
        Check(r.begin >= lo && r.end <= hi);
    }
}

void FuzzDiff(const u8* data, size_t size) {
    const size_t length = size / 2;
    const u8* a = data;
    const u8* b = data + length;
    Zeph::LiveBoom::DiffResult diff;
    Zeph::LiveBoom::DiffRuns(diff, a, b, length);
    u64 changed = 0;
    for (size_t i = 0; i < length; ++i) {
        changed += a[i] != b[i] ? 1 : 0;
    }
    Check(diff.changed == changed);
    u64 last = 0;
    for (size_t i = 0; i < diff.runs.size(); ++i) {
        const Zeph::LiveBoom::Run& r = diff.runs[i];
        Check(r.begin < r.end && r.end <= length && a[r.begin] != b[r.begin] && a[r.end - 1] != b[r.end - 1]);
        Check(i == 0 || r.begin > last + 16);
        last = r.end;
    }
    Check(changed == 0 ? diff.runs.empty() : diff.first == diff.runs.front().begin && diff.end == diff.runs.back().end);
    Zeph::LiveBoom::Incident incident{};
    Zeph::LiveBoom::GpuReadInfo info;
    const u64 base = 0x100000;
    Zeph::LiveBoom::FillChangeIncident(incident, base, a, b, length, diff, info, base + length / 3, base + length / 2, 0);
    Check(incident.stackCount <= 8 && incident.val0 + incident.val1 == static_cast<f32>(changed));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        FuzzCapture(data + 1, size - 1);
    } else {
        FuzzDiff(data + 1, size - 1);
    }
    return 0;
}
