#include "gpu/gpu_thread/frame_records.h"

#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "host/file_replace.h"
#include "orbis/common/debug.h"

namespace Zeph::Recorder {

namespace {
constexpr char kMagic[8] = {'Z', 'E', 'P', 'H', 'F', 'R', 'M', '2'};
constexpr u32 kSizes[4] = {sizeof(Frame), 32, 24, sizeof(RecorderEntry)};

template <typename T>
void Put(std::vector<u8>& out, const T& value) {
    const auto* p = reinterpret_cast<const u8*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

template <typename T>
void PutRing(std::vector<u8>& out, const T* ring, u64 count) {
    const u64 n = std::min(count, kRingRecords);
    for (u64 i = count - n; i < count; ++i) {
        Put(out, ring[i % kRingRecords]);
    }
}
} // namespace

FrameRings::FrameRings()
    : frames_(std::make_unique<Frame[]>(kRingRecords)), entries_(std::make_unique<RecorderEntry[]>(kRingRecords)) {}

Frame& FrameRings::Take() {
    Frame& f = frames_[frameCount_.load(std::memory_order_relaxed) % kRingRecords];
    std::scoped_lock lock{mutex_};
    std::memset(&f, 0, sizeof(f));
    return f;
}

void FrameRings::Advance() { frameCount_.fetch_add(1, std::memory_order_release); }

void FrameRings::AddRecorderEntry(u64 submit, std::span<const u8, 48> entry) {
    std::scoped_lock lock{mutex_};
    RecorderEntry& e = entries_[entryCount_.load(std::memory_order_relaxed) % kRingRecords];
    e.submit = submit;
    std::memcpy(e.entry, entry.data(), 48);
    entryCount_.fetch_add(1, std::memory_order_release);
}

std::vector<u8> FrameRings::FileBytes() const {
    std::scoped_lock lock{mutex_};
    const u64 frames = frameCount_.load(std::memory_order_acquire);
    const u64 entries = entryCount_.load(std::memory_order_acquire);
    std::vector<u8> out(kMagic, kMagic + 8);
    for (const u32 size : kSizes) {
        Put(out, size);
    }
    const u64 counts[4] = {std::min(frames, kRingRecords), 0, 0, std::min(entries, kRingRecords)};
    for (const u64 c : counts) {
        Put(out, c);
    }
    PutRing(out, frames_.get(), frames);
    PutRing(out, entries_.get(), entries);
    return out;
}

std::string FramesFileName(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return fmt::format("frames-{:%Y%m%d-%H%M%S}.bin", local);
}

std::filesystem::path WriteFramesFile(const FrameRings& rings, const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / FramesFileName(std::time(nullptr));
    const std::vector<u8> bytes = rings.FileBytes();
    if (Host::ReplaceFileContents(path, bytes.data(), bytes.size()).stage != Host::ReplaceStage::None) {
        return {};
    }
    return path;
}

FrameRings* ProcessRings() {
    // Never destroyed: the exit path writes the file while the GPU thread may still run.
    static FrameRings* rings = Common::DebugLevel() > 0 ? new FrameRings() : nullptr;
    return rings;
}

} // namespace Zeph::Recorder
