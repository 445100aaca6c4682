#pragma once
// The video trace: with ZEPH_VIDEO_TRACE on in debug mode, decoded pictures, their way through the
// GPU submission and the renderer, and the audio output are appended as fixed-size records to
// rings, without locks or allocation; the exit writes them as three CSV tables into the "session"
// archive. With the switch off the rings do not exist and every writer returns after one test.
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "diagnostics/debug_report.h"
#include "orbis/common/types.h"

namespace Zeph::VideoTrace {

struct Record {
    u64 time;
    u64 address;
    u64 serial;
    u64 tag;
    u32 kind;
    u32 width;
    u32 height;
    u32 queue;
};
static_assert(sizeof(Record) == 48);

struct AudioRecord {
    u64 sequence; // index + 1, stored last
    u64 time;
    u64 stream;
    u64 start;
    u64 schedule;
    u32 queued;
    u32 threshold;
    u32 bufferSize;
    u32 rate;
    u32 channels;
    u32 unused;
};
static_assert(sizeof(AudioRecord) == 64);

struct FlowRecord {
    u64 sequence; // index + 1, stored last
    u64 time;
    u64 port;
    s64 value;
    s32 kind;
    u32 thread;
};
static_assert(sizeof(FlowRecord) == 40);

inline constexpr u64 kPictureRecords = 65'536;
inline constexpr u64 kAudioRecords = 65'536;
inline constexpr u64 kFlowRecords = 524'288;
inline constexpr u32 kPictureRings = 6;

// Who writes which picture ring.
enum PictureRing : u32 { Decoder = 0, Submission = 1, Render = 2, TextureCheck = 3, Copies = 4, CommandWalk = 5 };

struct Rings {
    Rings();
    struct Pictures {
        std::unique_ptr<Record[]> records;
        std::atomic<u64> count{0};
    };
    std::array<Pictures, kPictureRings> pictures;
    std::unique_ptr<AudioRecord[]> audio;
    std::atomic<u64> audioCount{0};
    std::unique_ptr<FlowRecord[]> flow;
    std::atomic<u64> flowCount{0};
};

// DebugSwitch("ZEPH_VIDEO_TRACE"), read once.
bool Enabled();
// The process's rings; null with the switch off.
Rings* ProcessRings();

// `r` (its time set now) into picture ring `ring`. Two writers of one ring at once may fill the
// same slot; each ring has one writing site.
void AddPicture(Rings& rings, u32 ring, Record r);
void AddPicture(u32 ring, const Record& r);
// A copy of the texture at `address` into staging: step 0 before it, 1 once it succeeded.
void LogCopy(u64 address, u32 frame, u8 step);
// An audio output step (kinds 0 to 10) on `port` (null: none).
void Event(Rings& rings, s32 kind, const void* port, s64 value);
void Event(s32 kind, const void* port, s64 value);
// A buffer handed to the audio backend; sequence and time are set here.
void AddAudio(Rings& rings, AudioRecord r);
void AddAudio(const AudioRecord& r);

struct Tables {
    std::string pictures; // video-trace.csv
    std::string audio;    // video-audio-trace.csv
    std::string flow;     // video-audio-flow.csv
};
// The tables of the rings as they stand, while writers may still append.
Tables BuildTables(const Rings& rings);
// The tables into `reports`' "session" archive; nothing with the switch off.
void WriteTables(DebugReport& reports = DebugReports());

} // namespace Zeph::VideoTrace
