/*
 * Answers the game's questions about its installable chunks as if everything were already on disk.
 * scePlayGoInitialize creates the one context, reads the chunk file into it and works out the
 * language mask; most other calls then validate their arguments and read that context.
 * Installation speed and language mask can be changed by the game but affect only what is read
 * back. A missing or refused chunk file does not fail initialisation; the later calls deal with it
 * through HasChunkInfo and the chunk count.
 */
#include "orbis/internals/playgo/playgo.h"

#include <atomic>
#include <cstring>

#include "host/clock.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"

namespace Libraries::PlayGo {

namespace {

// How long an installation speed of 0 lasts before it reads as 1 again.
constexpr s64 kSpeedRevertMs = 30'000;

// Doubles as the initialised flag: null before scePlayGoInitialize and after scePlayGoTerminate.
std::unique_ptr<PlayGoContext> g_context;
// May be null; the language mask then keeps the context's default.
std::atomic<SystemLanguageQuery> g_language_query{nullptr};

s64 SteadyMilliseconds() { return Host::SteadyNanos() / 1'000'000; }
// Never null, so callers invoke it without a test; SetMillisecondClock keeps it that way.
std::atomic<MillisecondClock> g_clock{&SteadyMilliseconds};

// Reads the header copy in the context, not the parsed chunks, so it can be true while the chunk
// list is empty.
bool HasChunkInfo(const PlayGoContext& ctx) {
    u32 present = 0;
    std::memcpy(&present, ctx.header + 16, sizeof(present));
    return present != 0;
}

// A table of the chunk file: its offset and size from the header, checked against the file.
struct Table {
    u64 offset = 0;
    u64 size = 0;
    // Written with a subtraction so that a huge count cannot wrap around. With size 100, at 90 and
    // count 20, the first test passes, but only 10 bytes remain, so the answer is false.
    bool Has(u64 at, u64 count) const { return at <= size && count <= size - at; }
};

// Copies the bytes because file offsets need not be aligned for T. There is no bounds check here:
// the caller must have tested the range.
template <typename T>
T Load(const std::vector<u8>& bytes, u64 offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The checks of the calls on the library's handle, in the platform's order: the handle, the
// caller's pointers, the entry count. 0 when all pass.
s32 CheckArguments(u32 handle, bool pointers, bool count) {
    if (handle != kPlayGoHandle) {
        return ORBIS_PLAYGO_ERROR_BAD_HANDLE;
    }
    if (!pointers) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    if (!count) {
        return ORBIS_PLAYGO_ERROR_BAD_SIZE;
    }
    return 0;
}

// The argument checks, then an initialised library.
s32 CheckCall(u32 handle, bool pointers = true, bool count = true) {
    // Arguments come first, so a wrong handle is reported as such even when the library is not
    // initialised.
    if (const s32 error = CheckArguments(handle, pointers, count); error != 0) {
        return error;
    }
    return g_context ? 0 : ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
}

} // namespace

// Chunks are built in a local list and moved into the context only once the whole file has passed,
// so a false result leaves ctx.chunks empty. The header is copied before the magic is tested, so a
// refused file of sufficient length still supplies it.
bool ParseChunkFile(const std::vector<u8>& file, PlayGoContext& ctx) {
    ctx.chunks.clear();
    if (file.size() < kChunkHeaderSize) {
        return false;
    }
    std::memcpy(ctx.header, file.data(), kChunkHeaderSize);
    if (Load<u32>(file, 0) != kChunkFileMagic) {
        return false;
    }
    Table tables[4]; // chunks, part indices, labels, parts
    for (int i = 0; i < 4; ++i) {
        // Offset and size pairs lie eight bytes apart: the part indices, i = 1, have theirs at 200
        // and 204. Both are 32-bit values widened to 64, so the sum below cannot wrap.
        tables[i].offset = Load<u32>(file, 192 + 8 * i);
        tables[i].size = Load<u32>(file, 196 + 8 * i);
        if (tables[i].offset + tables[i].size > file.size()) {
            return false;
        }
    }
    const Table& chunk_table = tables[0];
    const Table& index_table = tables[1];
    const Table& label_table = tables[2];
    const Table& part_table = tables[3];

    const u16 count = Load<u16>(file, 10);
    std::vector<ChunkInfo> chunks(count);
    for (u16 id = 0; id < count; ++id) {
        // Records are 32 bytes long, so id 3 covers bytes 96 to 127 of the chunk table.
        const u64 record = 32ull * id;
        if (!chunk_table.Has(record, 32)) {
            return false;
        }
        const u64 at = chunk_table.offset + record;
        ChunkInfo& chunk = chunks[id];
        chunk.flags = file[at + 2];
        chunk.language_mask = Load<u64>(file, at + 16);
        const u16 parts = Load<u16>(file, at + 14);
        const u64 list = Load<u32>(file, at + 24);
        const u64 label = Load<u32>(file, at + 28);

        // Requires at least one byte at the label's offset, which also keeps the subtraction in
        // the search below from going negative.
        if (!label_table.Has(label, 1)) {
            return false;
        }
        const auto* text = reinterpret_cast<const char*>(file.data() + label_table.offset + label);
        // The search stops at the end of the label table, so a label without a terminator is
        // refused and not read on into other data.
        const auto* nul = static_cast<const char*>(std::memchr(text, 0, label_table.size - label));
        if (!nul) {
            return false;
        }
        chunk.label.assign(text, nul);

        // The list holds 16-bit part numbers, hence two bytes each. A chunk with no parts passes
        // as long as its offset lies within the table.
        if (!index_table.Has(list, 2ull * parts)) {
            return false;
        }
        for (u16 p = 0; p < parts; ++p) {
            // A part record is 16 bytes with its size in the second half: part 5 starts at 80 and
            // its size at 88.
            const u64 part = Load<u16>(file, index_table.offset + list + 2ull * p);
            if (!part_table.Has(16 * part, 16)) {
                return false;
            }
            // Only the low 48 bits are the size; 0x0001'0000'0000'1000 counts as 0x1000.
            chunk.total_size += Load<u64>(file, part_table.offset + 16 * part + 8) & 0xFFFF'FFFF'FFFFull;
        }
    }
    ctx.chunks = std::move(chunks);
    return true;
}

void SetSystemLanguageQuery(SystemLanguageQuery query) { g_language_query = query; }
// Passing null restores the steady clock.
void SetMillisecondClock(MillisecondClock clock) { g_clock = clock ? clock : &SteadyMilliseconds; }

s32 scePlayGoInitialize(const PlayGoInitRecord* init) {
    if (!init) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    LOG_INFO(Lib_PlayGo, "called, bufSize = {}", init->buf_size);
    // The buffer is only validated: its address must not be zero and its size at least 0x200000
    // bytes, 2 MiB. Nothing here stores or uses it.
    if (init->buf_addr == 0) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    if (init->buf_size < 0x200000) {
        return ORBIS_PLAYGO_ERROR_BAD_SIZE;
    }
    if (g_context) {
        return ORBIS_PLAYGO_ERROR_ALREADY_INITIALIZED;
    }
    // Created before the file is read, so the library counts as initialised whatever becomes of
    // the file.
    g_context = std::make_unique<PlayGoContext>();
    PlayGoContext& ctx = *g_context;
    const auto file = Core::FileSys::GetMountTable().ReadFile(Core::FileSys::GuestPath("/app0/sce_sys/playgo-chunk.dat"));
    if (!file) {
        LOG_WARNING(Lib_PlayGo, "Could not open PlayGo file");
    } else if (!ParseChunkFile(*file, ctx)) {
        LOG_WARNING(Lib_PlayGo, "Could not parse PlayGo file");
        ctx.chunks.clear();
    }
    s32 language = 0;
    const SystemLanguageQuery query = g_language_query;
    // Language 0 sets bit 63, language 1 bit 62, and language 47 bit 16. The range test also keeps
    // the shift count valid; a failed query or a value outside it leaves the default mask.
    if (query && query(&language) == 0 && language >= 0 && language < 48) {
        ctx.language_mask = 1ull << (63 - language);
    }
    return 0;
}

s32 scePlayGoTerminate() {
    LOG_INFO(Lib_PlayGo, "called");
    if (!g_context) {
        return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
    }
    // Empties g_context at once; the context itself is destroyed when the local goes out of scope.
    auto gone = std::move(g_context);
    return 0;
}

s32 scePlayGoOpen(u32* out_handle, const void* param) {
    LOG_INFO(Lib_PlayGo, "called");
    if (!out_handle) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    // Only a null param is accepted.
    if (param) {
        return ORBIS_PLAYGO_ERROR_BAD_VALUE;
    }
    if (!g_context) {
        return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
    }
    // A title without chunk information can initialise the library but gets no handle. Otherwise
    // each open yields the same constant and opens are not counted.
    if (!HasChunkInfo(*g_context)) {
        return ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO;
    }
    *out_handle = kPlayGoHandle;
    return 0;
}

s32 scePlayGoClose(u32 handle) {
    LOG_INFO(Lib_PlayGo, "called");
    // Only validates: no state changes, so the handle value goes on working afterwards.
    return CheckCall(handle);
}

s32 scePlayGoGetChunkId(u32 handle, u16* out_chunk_ids, u32 number_of_entries, u32* out_entries) {
    LOG_DEBUG(Lib_PlayGo, "called");
    const bool room = !out_chunk_ids || number_of_entries != 0; // counting alone needs no entries
    if (const s32 error = CheckCall(handle, out_entries != nullptr, room); error != 0) {
        return error;
    }
    const PlayGoContext& ctx = *g_context;
    if (!HasChunkInfo(ctx)) {
        *out_entries = 0;
        return 0;
    }
    const u32 count = static_cast<u32>(ctx.chunks.size());
    // With a null list the call reports how many chunks there are, so the game can size its array.
    if (!out_chunk_ids) {
        *out_entries = count;
        return 0;
    }
    // Chunk ids are simply the indexes. With 10 chunks and room for 4, ids 0 to 3 are written and
    // the count returned is 4.
    const u32 n = std::min(count, number_of_entries);
    for (u32 i = 0; i < n; ++i) {
        out_chunk_ids[i] = static_cast<u16>(i);
    }
    *out_entries = n;
    return 0;
}

s32 scePlayGoGetEta(u32 handle, const u16* chunk_ids, u32 number_of_entries, u64* out_eta) {
    LOG_DEBUG(Lib_PlayGo, "called");
    // Answered even before the library is initialised.
    if (const s32 error = CheckArguments(handle, chunk_ids && out_eta, number_of_entries != 0); error != 0) {
        return error;
    }
    *out_eta = 0;
    return 0;
}

s32 scePlayGoGetInstallSpeed(u32 handle, s32* out_speed) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 error = CheckCall(handle, out_speed != nullptr); error != 0) {
        return error;
    }
    PlayGoContext& ctx = *g_context;
    std::scoped_lock lock{ctx.lock};
    // The change back to normal happens here, on reading, with no timer. Set to 0 at 1000 ms, the
    // speed still reads 0 at 31000 ms, since the difference must exceed 30000, and reads 1 from
    // 31001 ms.
    if (ctx.install_speed == 0 && g_clock.load()() - ctx.install_speed_time > kSpeedRevertMs) {
        ctx.install_speed = 1;
    }
    *out_speed = ctx.install_speed;
    return 0;
}

s32 scePlayGoSetInstallSpeed(u32 handle, s32 speed) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 error = CheckCall(handle); error != 0) {
        return error;
    }
    // The unsigned cast covers both ends: -1 becomes a very large number and is refused along with
    // 3 and above.
    if (static_cast<u32>(speed) > 2) {
        return ORBIS_PLAYGO_ERROR_BAD_VALUE;
    }
    PlayGoContext& ctx = *g_context;
    std::scoped_lock lock{ctx.lock};
    ctx.install_speed = speed;
    // Restarts the period after which a speed of 0 reverts.
    ctx.install_speed_time = g_clock.load()();
    return 0;
}

s32 scePlayGoGetLanguageMask(u32 handle, u64* out_language_mask) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 error = CheckCall(handle, out_language_mask != nullptr); error != 0) {
        return error;
    }
    *out_language_mask = g_context->language_mask;
    return 0;
}

s32 scePlayGoSetLanguageMask(u32 handle, u64 language_mask) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 error = CheckCall(handle); error != 0) {
        return error;
    }
    // Any mask is accepted as given, and scePlayGoGetLanguageMask returns it unchanged.
    g_context->language_mask = language_mask;
    return 0;
}

s32 scePlayGoGetLocus(u32 handle, const u16* chunk_ids, u32 number_of_entries, u8* out_loci) {
    // The arguments are checked ahead of the log line because that line reads chunk_ids[0].
    if (const s32 error = CheckArguments(handle, chunk_ids && out_loci, number_of_entries != 0); error != 0) {
        return error;
    }
    LOG_DEBUG(Lib_PlayGo, "called handle = {}, chunkIds = {}, numberOfEntries = {}", handle, chunk_ids[0],
              number_of_entries);
    // Repeats the argument checks, which have just passed, to add the test for an initialised
    // library.
    if (const s32 error = CheckCall(handle); error != 0) {
        return error;
    }
    const PlayGoContext& ctx = *g_context;
    if (!HasChunkInfo(ctx)) {
        return ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO;
    }
    for (s32 i = 0; i < static_cast<s32>(number_of_entries); ++i) {
        if (chunk_ids[i] < ctx.chunks.size()) {
            out_loci[i] = kLocusLocalFast;
        } else {
            // Stops at the first unknown id: earlier entries keep their results, this one is set
            // to 0 and later ones are not written.
            out_loci[i] = 0;
            return ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID;
        }
    }
    return 0;
}

s32 scePlayGoGetProgress(u32 handle, const u16* chunk_ids, u32 number_of_entries,
                         PlayGoProgressRecord* out_progress) {
    LOG_DEBUG(Lib_PlayGo, "called handle = {}, numberOfEntries = {}", handle, number_of_entries);
    if (const s32 error = CheckCall(handle, chunk_ids && out_progress, number_of_entries != 0); error != 0) {
        return error;
    }
    const PlayGoContext& ctx = *g_context;
    if (!HasChunkInfo(ctx)) {
        // Without chunk information no id can be valid, so the error differs from the one
        // scePlayGoGetLocus gives.
        return ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID;
    }
    *out_progress = {};
    // Summed locally and stored only at the end, so an unknown id leaves the zeroed record behind.
    // An id listed twice is counted twice.
    u64 total = 0;
    for (u32 i = 0; i < number_of_entries; ++i) {
        if (chunk_ids[i] >= ctx.chunks.size()) {
            return ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID;
        }
        total += ctx.chunks[chunk_ids[i]].total_size;
    }
    // Progress equals the total, which tells the game that the chunks are completely installed.
    out_progress->progress_size = total;
    out_progress->total_size = total;
    return 0;
}

// Reports an empty list; out_todo_list must not be null but is not written.
s32 scePlayGoGetToDoList(u32 handle, PlayGoToDo* out_todo_list, u32 number_of_entries, u32* out_entries) {
    LOG_INFO(Lib_PlayGo, "called handle = {} numberOfEntries = {}", handle, number_of_entries);
    if (const s32 error = CheckCall(handle, out_todo_list && out_entries, number_of_entries != 0); error != 0) {
        return error;
    }
    *out_entries = 0;
    return 0;
}

s32 scePlayGoSetToDoList(u32 handle, const PlayGoToDo* todo_list, u32 number_of_entries) {
    LOG_INFO(Lib_PlayGo, "called");
    // The list is checked for presence and then dropped, so scePlayGoGetToDoList does not return
    // it.
    return CheckCall(handle, todo_list != nullptr, number_of_entries != 0);
}

s32 scePlayGoPrefetch(u32 handle, const u16* chunk_ids, u32 number_of_entries, u8 minimum_locus) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 error = CheckCall(handle, chunk_ids != nullptr, number_of_entries != 0); error != 0) {
        return error;
    }
    // Accepts 0, 2 and 3. The chunk ids are not looked at, and nothing is fetched.
    if (minimum_locus == 1 || minimum_locus > 3) {
        return ORBIS_PLAYGO_ERROR_BAD_LOCUS;
    }
    return 0;
}

} // namespace Libraries::PlayGo
