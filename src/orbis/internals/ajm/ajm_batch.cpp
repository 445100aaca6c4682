/*
 * Encodes jobs as a flat run of chunks in a caller's buffer and decodes such a run back into
 * AjmJob values. Both directions share one header of two 32-bit words, followed by a 64-bit
 * address in buffer chunks. The builders write a job header, append the job's chunks, then go back
 * to fill in its length. The parser walks the top-level chunks, gathers a job's inner chunks first
 * and only then lays out its control records, because the flags decide which records exist. Input
 * bytes are copied into the job, while outputs stay guest addresses that must remain valid as long
 * as the job uses them.
 */
#include "orbis/internals/ajm/ajm_batch.h"

#include <algorithm>
#include <cstring>

#include "orbis/internals/ajm/guest_range.h"

namespace Libraries::Ajm {

namespace {

// The first header word holds the id in bits 0-5 and a 20-bit value in bits 6-25. The statistics
// instance 0x80000 just fits the value and is stored as 0x2000000.
constexpr u32 kIdMask = 0x3F;
constexpr u32 kValueShift = 6;
constexpr u32 kValueMask = 0xFFFFF;
constexpr u32 kKeptBits = 0xFC000000u; // bits 26-31 stay as the builder finds them

// These helpers go through memcpy so that a chunk may start at an address that is not aligned for
// its words.
u32 Load32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
u64 Load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}
void Store32(u8* p, u32 v) { std::memcpy(p, &v, 4); }
void Store64(u8* p, u64 v) { std::memcpy(p, &v, 8); }

// Reads the old first word before storing, so the buffer must be readable and its top six bits
// survive. A value wider than 20 bits loses its upper part.
u8* WriteHeader(u8* at, AjmChunkId id, u32 value, u32 second) {
    const u32 kept = Load32(at) & kKeptBits;
    Store32(at, kept | ((value & kValueMask) << kValueShift) | static_cast<u32>(id));
    Store32(at + 4, second);
    return at + 8;
}
u8* WriteBufferChunk(u8* at, AjmChunkId id, u32 size, u64 address) {
    at = WriteHeader(at, id, 0, size);
    Store64(at, address);
    return at + 8;
}
// Splits the flags over both words: bits 32-51 go into the value and the low half into the second
// word. kFlagFormat, bit 46, thus becomes bit 14 of the value. Bits 52-63 do not fit and are
// dropped.
u8* WriteFlags(u8* at, AjmChunkId id, u64 flags) {
    return WriteHeader(at, id, static_cast<u32>(flags >> 32), static_cast<u32>(flags));
}
// Writes a length of 0 as a placeholder, which FinishJob replaces once the last chunk is in place.
// A zero return address gets no chunk at all, which makes the job 16 bytes shorter.
u8* WriteJobStart(u8* at, u32 instance, u64 return_address) {
    u8* body = WriteHeader(at, AjmChunkId::Job, instance, 0);
    if (return_address != 0) {
        body = WriteBufferChunk(body, AjmChunkId::ReturnAddress, 0, return_address);
    }
    return body;
}
// The stored length leaves out the job's own 8-byte header, matching how ParseBatch bounds the
// inner cursor. It can only be computed after the last chunk has been written.
u8* FinishJob(u8* job, u8* end) {
    Store32(job + 4, static_cast<u32>(end - job - 8));
    return end;
}

struct ChunkView {
    u32 id;
    u32 value;
    // The byte size in buffer chunks, the low half of the flags in flags chunks, and the body
    // length in job and inline chunks.
    u32 second;
    u64 address; // buffer chunks only
};

// A bounded reader over one span of the batch: every chunk must lie inside it.
struct Cursor {
    const u8* pos;
    const u8* end;
    // Only peeks at the header and leaves pos where it is. The caller has to advance by the
    // chunk's full length, through TakeBuffer or by 8 for a flags chunk, or the loop would read
    // the same chunk again.
    bool Next(ChunkView& out) {
        if (end - pos < 8) {
            return false;
        }
        const u32 word = Load32(pos);
        out.id = word & kIdMask;
        out.value = (word >> kValueShift) & kValueMask;
        out.second = Load32(pos + 4);
        out.address = 0;
        return true;
    }
    // Expects pos to be still on the header that Next read, since the address lies 8 bytes further
    // on. Nothing is consumed when fewer than 16 bytes remain.
    bool TakeBuffer(ChunkView& chunk) {
        if (end - pos < 16) {
            return false;
        }
        chunk.address = Load64(pos + 8);
        pos += 16;
        return true;
    }
};

struct ControlBuffer {
    u64 address = 0;
    u32 size = 0;
    bool taken = false;
};

// Takes a control buffer; a buffer with size or address 0 is ignored, a second real one is
// malformed.
bool TakeControl(ControlBuffer& control, const ChunkView& chunk, bool write) {
    if (chunk.address == 0 || chunk.second == 0) {
        return true;
    }
    // An ignored buffer never sets taken, so an empty one may come before or after the real one
    // without making the job malformed.
    if (control.taken || !GuestRangeOk(chunk.address, chunk.second, write)) {
        return false;
    }
    control = {chunk.address, chunk.second, true};
    return true;
}

// Records of an input control buffer, read back to back; each must fit.
struct InputReader {
    const ControlBuffer& control;
    u32 offset = 0;
    bool Read(void* out, u32 size) {
        // The offset is compared first so that the unsigned subtraction cannot wrap. A failed read
        // leaves the offset unchanged.
        if (!control.taken || offset > control.size || control.size - offset < size) {
            return false;
        }
        std::memcpy(out, reinterpret_cast<const u8*>(control.address) + offset, size);
        offset += size;
        return true;
    }
};

// Places records in an output control buffer back to back, zero-filled as far as the buffer goes.
struct OutputPlacer {
    const ControlBuffer& control;
    u32 offset = 0;
    // Cuts the record to what is left: with a 12-byte buffer, an 8-byte result gets its full room
    // and a 16-byte stream record after it gets 4. The memory is written during parsing, so the
    // buffer must already have passed TakeControl's check for writing.
    OutputRecord Place(u32 size) {
        OutputRecord record{control.address + offset, std::min<u32>(size, control.size - offset)};
        std::memset(reinterpret_cast<void*>(record.address), 0, record.room);
        offset += record.room;
        return record;
    }
    bool HasRoom() const { return offset < control.size; }
};

// The chunks of one job: both kinds take control buffers, flags and a return address; only a
// decoding job takes run buffers and run flags. False for a chunk the job cannot hold or a job
// without flags.
struct JobChunks {
    ControlBuffer input_control, output_control;
    bool have_flags = false;
};

// Chunks are accepted in any order, and the control buffers are only noted here. Their records
// cannot be read yet, because the flags chunk may come after them, as it does in
// BuildControlBufferJob.
bool ReadJobChunks(Cursor inner, AjmJob& job, bool decoding, JobChunks& out) {
    ChunkView chunk{};
    while (inner.pos < inner.end) {
        if (!inner.Next(chunk)) {
            return false;
        }
        switch (static_cast<AjmChunkId>(chunk.id)) {
        case AjmChunkId::InputRunBuffer:
            if (!decoding || !inner.TakeBuffer(chunk)) {
                return false;
            }
            if (chunk.address != 0 && chunk.second != 0) {
                if (!GuestRangeOk(chunk.address, chunk.second, false)) {
                    return false;
                }
                const u8* src = reinterpret_cast<const u8*>(chunk.address);
                // Several input buffers are joined in chunk order into one contiguous copy, so a
                // split job decodes like one with a single buffer.
                job.input.insert(job.input.end(), src, src + chunk.second);
            }
            break;
        case AjmChunkId::InputControlBuffer:
            if (!inner.TakeBuffer(chunk) || !TakeControl(out.input_control, chunk, false)) {
                return false;
            }
            break;
        case AjmChunkId::RunFlags:
            if (!decoding) {
                return false;
            }
            [[fallthrough]];
        case AjmChunkId::ControlFlags:
            if (out.have_flags) {
                return false;
            }
            out.have_flags = true;
            // Rejoins the halves that WriteFlags split. Either flags chunk sets have_flags, so a
            // job cannot carry one of each kind.
            job.flags = (static_cast<u64>(chunk.value) << 32) | chunk.second;
            inner.pos += 8;
            break;
        case AjmChunkId::ReturnAddress:
            // The address is stepped over and not kept in the job.
            if (!inner.TakeBuffer(chunk)) {
                return false;
            }
            break;
        case AjmChunkId::OutputRunBuffer:
            if (!decoding || !inner.TakeBuffer(chunk)) {
                return false;
            }
            if (chunk.address != 0 && chunk.second != 0) {
                if (!GuestRangeOk(chunk.address, chunk.second, true)) {
                    return false;
                }
                job.outputs.push_back({chunk.address, chunk.second});
            }
            break;
        case AjmChunkId::OutputControlBuffer:
            if (!inner.TakeBuffer(chunk) || !TakeControl(out.output_control, chunk, true)) {
                return false;
            }
            break;
        default:
            return false;
        }
    }
    return out.have_flags; // a job without its flags chunk is malformed
}

// The input records have no tags; their order is fixed as format, gapless, resample, initialize,
// and the flags tell which are present. With format and initialize set, the format takes bytes
// 0-23 and the parameter bytes 24-31. Without an input control buffer the flags stay set but the
// optional values stay empty.
bool ParseDecodingJob(Cursor inner, AjmJob& job) {
    JobChunks chunks;
    if (!ReadJobChunks(inner, job, true, chunks)) {
        return false;
    }
    const ControlBuffer& input_control = chunks.input_control;
    const ControlBuffer& output_control = chunks.output_control;
    if (input_control.taken) {
        InputReader in{input_control};
        if (job.flags & kFlagFormat) {
            AjmSidebandFormat format;
            if (!in.Read(&format, sizeof(format))) {
                return false;
            }
            job.format = format;
        }
        // Gapless data may be absent even though its flag is set: if the buffer ends right before
        // it, the value stays empty. A partial record still fails the job.
        if ((job.flags & kFlagGapless) && in.offset < input_control.size) {
            AjmSidebandGaplessDecode gapless;
            if (!in.Read(&gapless, sizeof(gapless))) {
                return false;
            }
            job.gapless = gapless;
        }
        if (job.flags & kFlagResample) {
            u64 resample;
            if (!in.Read(&resample, sizeof(resample))) {
                return false;
            }
            job.resample_parameters = resample;
        }
        if (job.flags & kFlagInitialize) {
            u64 parameter;
            if (!in.Read(&parameter, sizeof(parameter))) {
                return false;
            }
            job.initialize_parameter = parameter;
        }
    }
    if (output_control.taken) {
        OutputPlacer out{output_control};
        job.result = out.Place(sizeof(AjmSidebandResult));
        // The result record takes the first 8 bytes, so a larger buffer has room for at least part
        // of the stream record. With stream and format both set, the stream starts at 8, the
        // format at 24, and a 48-byte buffer is then full.
        if ((job.flags & kFlagStream) && output_control.size > 8) {
            job.stream = out.Place(sizeof(AjmSidebandStream));
        }
        if ((job.flags & kFlagFormat) && out.HasRoom()) {
            job.format_out = out.Place(sizeof(AjmSidebandFormat));
        }
        if ((job.flags & kFlagGapless) && out.HasRoom()) {
            job.gapless_out = out.Place(sizeof(AjmSidebandGaplessDecode));
        }
        if ((job.flags & kFlagMultipleFrames) && out.HasRoom()) {
            job.mframe = out.Place(sizeof(AjmSidebandMFrame));
        }
        if ((job.flags & kFlagCodecInfo) && out.HasRoom()) {
            // The codec's own record; its size is the codec's, so the whole rest is its room.
            job.codec_info = {output_control.address + out.offset, output_control.size - out.offset};
        }
    }
    return true;
}

// Kept apart from decoding jobs because flag bits are reused: bit 15 is kFlagStatMemory here and
// kFlagResample there.
bool ParseStatisticsJob(Cursor inner, AjmJob& job) {
    JobChunks chunks;
    if (!ReadJobChunks(inner, job, false, chunks)) {
        return false;
    }
    const ControlBuffer& input_control = chunks.input_control;
    const ControlBuffer& output_control = chunks.output_control;
    if (input_control.taken && (job.flags & kFlagStatEngine)) {
        std::array<u8, 16> request;
        InputReader in{input_control};
        if (!in.Read(request.data(), 16)) {
            return false;
        }
        job.statistics_request = request;
    }
    if (output_control.taken) {
        OutputPlacer out{output_control};
        job.result = out.Place(sizeof(AjmSidebandResult));
        // The engine record holds a usage and then one value per entry the request asks for; the
        // placer keeps it inside the buffer.
        if ((job.flags & kFlagStatEngine) && out.HasRoom()) {
            // Without a request the count stays 0 and the engine record is just the 4-byte usage.
            u32 count = 0;
            if (job.statistics_request) {
                std::memcpy(&count, job.statistics_request->data(), 4);
            }
            const u64 size = 4 + 4ull * count;
            // The count comes from the guest, so the size is computed in 64 bits and capped before
            // narrowing. A count of 0xFFFFFFFF gives 0x400000000, which would otherwise narrow to
            // 0.
            job.stat_engine = out.Place(static_cast<u32>(std::min<u64>(size, output_control.size)));
        }
        if ((job.flags & kFlagStatEnginePerCodec) && out.HasRoom()) {
            job.stat_engine_per_codec = out.Place(sizeof(AjmSidebandStatisticsEnginePerCodec));
        }
        if ((job.flags & kFlagStatMemory) && out.HasRoom()) {
            job.stat_memory = out.Place(sizeof(AjmSidebandStatisticsMemory));
        }
    }
    return true;
}

} // namespace

// An empty batch succeeds whatever its address, as the size is tested before the range.
bool ParseBatch(u64 address, u64 size, std::vector<AjmJob>& jobs) {
    const std::size_t first = jobs.size();
    if (size == 0) {
        return true;
    }
    if (!GuestRangeOk(address, size, false)) {
        return false;
    }
    const u8* pos = reinterpret_cast<const u8*>(address);
    const u8* const end = pos + size;
    while (pos < end) {
        Cursor top{pos, end};
        ChunkView chunk{};
        bool ok = top.Next(chunk);
        if (ok && chunk.id == static_cast<u32>(AjmChunkId::InlineBuffer)) {
            // Next has succeeded, so at least 8 bytes remain and the subtraction cannot wrap. The
            // payload is skipped here; jobs reach it by address.
            ok = chunk.second <= static_cast<u64>(end - pos) - 8;
            pos += 8 + static_cast<u64>(chunk.second);
        } else if (ok && chunk.id == static_cast<u32>(AjmChunkId::Job)) {
            ok = chunk.second <= static_cast<u64>(end - pos) - 8;
            if (ok) {
                const Cursor inner{pos + 8, pos + 8 + chunk.second};
                AjmJob& job = jobs.emplace_back();
                job.instance = chunk.value;
                // The instance alone selects the parser, and with it the chunks and flags that are
                // valid.
                ok = chunk.value == kStatisticsInstance ? ParseStatisticsJob(inner, job) : ParseDecodingJob(inner, job);
                pos = inner.end;
            }
        } else {
            ok = false;
        }
        if (!ok) {
            // Jobs that were in the vector before the call are kept. Output records already zeroed
            // in guest memory are not restored.
            jobs.resize(first);
            return false;
        }
    }
    return true;
}

// Both control chunks are written even when empty, since the parser ignores those. Without a
// return address the body is 16 + 8 + 16 = 40 bytes and the result is buffer + 48.
u8* BuildControlBufferJob(u8* buffer, u32 instance, u64 flags, u64 input_control, u32 input_control_size,
                          u64 output_control, u32 output_control_size, u64 return_address) {
    u8* at = WriteJobStart(buffer, instance, return_address);
    at = WriteBufferChunk(at, AjmChunkId::InputControlBuffer, input_control_size, input_control);
    // Masking drops flags that do not belong to this kind of job: kControlMask, for instance,
    // removes the stream, multiple-frames and codec-info bits.
    const u64 mask = instance == kStatisticsInstance ? kStatisticsMask : kControlMask;
    at = WriteFlags(at, AjmChunkId::ControlFlags, flags & mask);
    at = WriteBufferChunk(at, AjmChunkId::OutputControlBuffer, output_control_size, output_control);
    return FinishJob(buffer, at);
}

// kRunMask removes the reset, initialize and resample bits, which matters because this job has no
// input control buffer to carry their parameters.
u8* BuildRunBufferJob(u8* buffer, u32 instance, u64 flags, u64 input, u32 input_size, u64 output, u32 output_size,
                      u64 output_control, u32 output_control_size, u64 return_address) {
    u8* at = WriteJobStart(buffer, instance, return_address);
    at = WriteBufferChunk(at, AjmChunkId::InputRunBuffer, input_size, input);
    at = WriteFlags(at, AjmChunkId::RunFlags, flags & kRunMask);
    at = WriteBufferChunk(at, AjmChunkId::OutputRunBuffer, output_size, output);
    at = WriteBufferChunk(at, AjmChunkId::OutputControlBuffer, output_control_size, output_control);
    return FinishJob(buffer, at);
}

// The caller's buffer must have room for 16 bytes per input and output on top of the fixed chunks.
// A count of zero or less writes no chunk for that side, and sizes are narrowed to 32 bits.
u8* BuildRunSplitBufferJob(u8* buffer, u32 instance, u64 flags, const AjmBuffer* inputs, s32 input_count,
                           const AjmBuffer* outputs, s32 output_count, u64 output_control, u32 output_control_size,
                           u64 return_address) {
    u8* at = WriteJobStart(buffer, instance, return_address);
    for (s32 i = 0; i < input_count; ++i) {
        at = WriteBufferChunk(at, AjmChunkId::InputRunBuffer, static_cast<u32>(inputs[i].size), inputs[i].address);
    }
    at = WriteFlags(at, AjmChunkId::RunFlags, flags & kRunMask);
    for (s32 i = 0; i < output_count; ++i) {
        at = WriteBufferChunk(at, AjmChunkId::OutputRunBuffer, static_cast<u32>(outputs[i].size), outputs[i].address);
    }
    at = WriteBufferChunk(at, AjmChunkId::OutputControlBuffer, output_control_size, output_control);
    return FinishJob(buffer, at);
}

u8* BuildInlineBuffer(u8* buffer, const void* data, u64 size, u64* out_address) {
    // Rounds up to a multiple of 8 to keep the next chunk aligned: 5 bytes of data take 8, so the
    // result is buffer + 16. The padding bytes are left unwritten.
    const u32 payload = static_cast<u32>((size + 7) & ~7ull);
    u8* body = WriteHeader(buffer, AjmChunkId::InlineBuffer, 0, payload);
    if (size != 0) {
        // memmove allows the data to overlap its destination in the batch.
        std::memmove(body, data, size);
    }
    if (out_address != nullptr) {
        *out_address = reinterpret_cast<u64>(body);
    }
    return body + payload;
}

} // namespace Libraries::Ajm
