/*
 * Appends trace records to preallocated rings and turns what the rings still hold into CSV text.
 * Writers that are given no rings go through ProcessRings and do nothing when it returns null.
 * Audio and flow writers claim an index with a fetch-add and mark the slot with a sequence, which
 * BuildTables checks before it prints; picture records carry no such mark. WriteTables passes the
 * finished text to the debug report.
 */
#include "diagnostics/video_trace.h"

#include <fmt/format.h>

#include "diagnostics/video_pictures.h"
#include "host/clock.h"
#include "host/thread.h"
#include "orbis/common/debug.h"

namespace Zeph::VideoTrace {

namespace {

u64 Now() { return static_cast<u64>(Host::SteadyNanos()); }

// The last `capacity` of `count` indexes.
u64 FirstKept(u64 count, u64 capacity) { return count > capacity ? count - capacity : 0; }

} // namespace

// Allocates the full 42 MiB at once: 18 for the six picture rings, 4 for audio and 20 for flow.
// The arrays start zeroed, so a slot never written has sequence 0 and matches no index + 1.
Rings::Rings()
    : audio(std::make_unique<AudioRecord[]>(kAudioRecords)), flow(std::make_unique<FlowRecord[]>(kFlowRecords)) {
    for (Pictures& p : pictures) {
        p.records = std::make_unique<Record[]>(kPictureRecords);
    }
}

bool Enabled() {
    static const bool on = Common::DebugSwitch("ZEPH_VIDEO_TRACE");
    return on;
}

Rings* ProcessRings() {
    // Never destroyed: writers on other threads may still append while the process ends. Made by
    // the first writer (or the exit's tables), since the switch needs the command line's level.
    static Rings* rings = Enabled() ? new Rings() : nullptr;
    return rings;
}

void AddPicture(Rings& rings, u32 ring, Record r) {
    if (ring >= kPictureRings) {
        return;
    }
    Rings::Pictures& p = rings.pictures[ring];
    // A plain load and a later store replace a fetch-add, which holds only while one thread at a
    // time writes this ring.
    const u64 n = p.count.load(std::memory_order_relaxed);
    r.time = Now();
    p.records[n % kPictureRecords] = r;
    p.count.store(n + 1, std::memory_order_relaxed);
}

void AddPicture(u32 ring, const Record& r) {
    if (Rings* rings = ProcessRings()) {
        AddPicture(*rings, ring, r);
    }
}

void LogCopy(u64 address, u32 frame, u8 step) {
    if (Rings* rings = ProcessRings()) {
        // The kind is 5 before the copy and 6 after it, the frame goes into the tag, and the
        // serial is 0 for an address the decoder's table does not hold.
        AddPicture(*rings, Copies, {0, address, SerialOf(address), frame, 5u + step, 0, 0, 0});
    }
}

void Event(Rings& rings, s32 kind, const void* port, s64 value) {
    const u64 n = rings.flowCount.fetch_add(1, std::memory_order_relaxed);
    FlowRecord& r = rings.flow[n % kFlowRecords];
    // Zero matches no index + 1, so a reader that loads it passes over the slot during the
    // rewrite.
    std::atomic_ref<u64>(r.sequence).store(0, std::memory_order_relaxed);
    r.time = Now();
    r.port = reinterpret_cast<u64>(port);
    r.value = value;
    r.kind = kind;
    r.thread = static_cast<u32>(Host::CurrentThreadId());
    std::atomic_ref<u64>(r.sequence).store(n + 1, std::memory_order_release);
}

void Event(s32 kind, const void* port, s64 value) {
    if (Rings* rings = ProcessRings()) {
        Event(*rings, kind, port, value);
    }
}

void AddAudio(Rings& rings, AudioRecord r) {
    const u64 n = rings.audioCount.fetch_add(1, std::memory_order_relaxed);
    AudioRecord& slot = rings.audio[n % kAudioRecords];
    std::atomic_ref<u64>(slot.sequence).store(0, std::memory_order_relaxed);
    r.time = Now();
    // The whole-record copy below also writes the sequence; zero here keeps the slot marked
    // unfinished instead of publishing the caller's value.
    r.sequence = 0;
    const u64 sequence = n + 1;
    slot = r;
    std::atomic_ref<u64>(slot.sequence).store(sequence, std::memory_order_release);
}

void AddAudio(const AudioRecord& r) {
    if (Rings* rings = ProcessRings()) {
        AddAudio(*rings, r);
    }
}

Tables BuildTables(const Rings& rings) {
    Tables t;
    t.pictures = "time,address,serial,tag,kind,width,height,queue\n";
    // Rings follow one another, so the rows are not sorted by time across the table.
    for (const Rings::Pictures& p : rings.pictures) {
        const u64 count = p.count.load(std::memory_order_relaxed);
        // After 65,540 appends the walk starts at index 4, the oldest one not overwritten, and
        // ends at 65,539.
        for (u64 n = FirstKept(count, kPictureRecords); n < count; ++n) {
            const Record& r = p.records[n % kPictureRecords];
            fmt::format_to(std::back_inserter(t.pictures), "{},{},{},{},{},{},{},{}\n", r.time, r.address, r.serial,
                           r.tag, r.kind, r.width, r.height, r.queue);
        }
    }
    t.audio = "time,stream,start,schedule,queued,threshold,buffer_size,rate,channels\n";
    const u64 audio = rings.audioCount.load(std::memory_order_acquire);
    for (u64 n = FirstKept(audio, kAudioRecords); n < audio; ++n) {
        const AudioRecord& r = rings.audio[n % kAudioRecords];
        // A record being written or overwritten by a newer lap carries another sequence.
        if (std::atomic_ref<u64>(const_cast<u64&>(r.sequence)).load(std::memory_order_acquire) != n + 1) {
            continue;
        }
        fmt::format_to(std::back_inserter(t.audio), "{},{},{},{},{},{},{},{},{}\n", r.time, r.stream, r.start,
                       r.schedule, r.queued, r.threshold, r.bufferSize, r.rate, r.channels);
    }
    t.flow = "time,port,value,kind,thread\n";
    const u64 flow = rings.flowCount.load(std::memory_order_acquire);
    for (u64 n = FirstKept(flow, kFlowRecords); n < flow; ++n) {
        const FlowRecord& r = rings.flow[n % kFlowRecords];
        if (std::atomic_ref<u64>(const_cast<u64&>(r.sequence)).load(std::memory_order_acquire) != n + 1) {
            continue;
        }
        // The unsigned cast prints a negative kind as a large number, -1 as 4294967295.
        fmt::format_to(std::back_inserter(t.flow), "{},{},{},{},{}\n", r.time, r.port, r.value,
                       static_cast<u32>(r.kind), r.thread);
    }
    return t;
}

void WriteTables(DebugReport& reports) {
    const Rings* rings = ProcessRings();
    if (rings == nullptr) {
        return;
    }
    const Tables t = BuildTables(*rings);
    reports.AddEntry("video-trace.csv", t.pictures, DebugReport::Category::Session);
    reports.AddEntry("video-audio-trace.csv", t.audio, DebugReport::Category::Session);
    reports.AddEntry("video-audio-flow.csv", t.flow, DebugReport::Category::Session);
}

} // namespace Zeph::VideoTrace
