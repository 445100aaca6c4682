/*
 * Implements the guest-facing calls of the Ajm library: contexts, codec registration, instances
 * and batches of decoding jobs. A game initializes a context, registers a codec type on it and
 * then creates instances, whose handles pack a table slot with the codec type. The job builders
 * write into the game's own buffer; sceAjmBatchStartBuffer later parses that buffer and submits
 * the jobs to the context, which hands back an id to wait on or cancel. Calls that take a context
 * id look it up through the locked registry first.
 */
#include "orbis/internals/ajm/ajm.h"

#include <map>
#include <mutex>

#include "orbis/common/log.h"
#include "orbis/internals/ajm/ajm_context.h"
#include "orbis/internals/ajm/guest_range.h"
#include "orbis/internals/ajm/mp3_decoder.h"
#ifdef ZEPH_HAVE_ATRAC9
#include "orbis/internals/ajm/atrac9/at9_codec.h"
#endif

namespace Libraries::Ajm {

namespace {

// Contexts are never removed while the game runs; the lock keeps two first calls from taking
// the same id.
std::mutex g_registry_mutex;
std::map<u32, std::unique_ptr<AjmContext>> g_contexts;

std::unique_ptr<AjmCodec> MakeMp3(AjmFormatEncoding format, u32 codec_flags) {
    auto codec = std::make_unique<AjmMp3Decoder>(format, codec_flags);
    if (!codec->Usable()) {
        LOG_ERROR(Lib_Ajm, "Could not open m_codec");
        return nullptr;
    }
    return codec;
}

// Guards g_factories only; it is never held while a factory runs.
std::mutex g_factory_mutex;
#ifdef ZEPH_HAVE_ATRAC9
// Indexed by codec type. Entries beyond the listed ones are null, which sceAjmInstanceCreate
// refuses.
std::array<CodecFactory, kCodecTypes> g_factories = {&MakeMp3, &MakeAt9Codec};
#else
// Built without the ATRAC9 tables: type 1 has no codec.
std::array<CodecFactory, kCodecTypes> g_factories = {&MakeMp3};
#endif

// Serves log text only. It must accept any number, because sceAjmInstanceCreate logs the type
// before checking its range.
constexpr const char* CodecName(u32 type) {
    switch (type) {
    case 0:
        return "Mp3Dec";
    case 1:
        return "At9Dec";
    case 2:
        return "M4aacDec";
    case 23:
        return "Max";
    default:
        return "";
    }
}

} // namespace

// The pointer is used after the lock is released, which works because the map owns each context
// until DestroyAllContextsForTest; a pointer kept across that call dangles.
AjmContext* FindContext(u32 id) {
    std::lock_guard lock{g_registry_mutex};
    const auto it = g_contexts.find(id);
    return it == g_contexts.end() ? nullptr : it->second.get();
}

void SetCodecFactoryForTest(AjmCodecType type, CodecFactory factory) {
    const u32 index = static_cast<u32>(type);
    if (index < kCodecTypes) {
        std::lock_guard lock{g_factory_mutex};
        g_factories[index] = factory;
    }
}

void DestroyAllContextsForTest() {
    // Declared outside the locked block so that the contexts are destroyed after the registry lock
    // is released.
    std::map<u32, std::unique_ptr<AjmContext>> contexts;
    {
        std::lock_guard lock{g_registry_mutex};
        contexts.swap(g_contexts);
    }
}

s32 sceAjmInitialize(s64 reserved, u32* out_context) {
    LOG_DEBUG(Lib_Ajm, "called reserved = {}", reserved);
    if (reserved != 0 || out_context == nullptr || !GuestRangeOk(reinterpret_cast<u64>(out_context), 4, true)) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    std::lock_guard lock{g_registry_mutex};
    // Ids count up from 1, so the first context is 1, the second 2, and 0 is not handed out.
    // Removing a single context would break this: with ids 1 and 2, dropping 1 would make the next
    // id 2 again.
    const u32 id = static_cast<u32>(g_contexts.size()) + 1;
    g_contexts.emplace(id, std::make_unique<AjmContext>());
    *out_context = id;
    return 0;
}

s32 sceAjmModuleRegister(u32 context, u32 codec_type, s64 reserved) {
    LOG_DEBUG(Lib_Ajm, "called context = {}, codec_type = {}", context, codec_type);
    if (reserved != 0) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    if (codec_type >= kCodecTypes) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    // The exchange tests and sets in one step, so of two threads registering the same type at
    // once, exactly one gets 0.
    if (ctx->registered[codec_type].exchange(true)) {
        return ORBIS_AJM_ERROR_CODEC_ALREADY_REGISTERED;
    }
    return 0;
}

s32 sceAjmInstanceCreate(u32 context, u32 codec_type, u64 flags, u32* out_instance) {
    LOG_DEBUG(Lib_Ajm, "called context = {}, codec_type = {}, flags = {:#x}", context, CodecName(codec_type), flags);
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    if (codec_type >= kCodecTypes) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    // At least one of the low three bits must be set: flags 0x80 fails here although its PCM
    // field, 1, is valid.
    if ((flags & 7) == 0) {
        return ORBIS_AJM_ERROR_WRONG_REVISION_FLAG;
    }
    if (!ctx->registered[codec_type].load()) {
        return ORBIS_AJM_ERROR_CODEC_NOT_REGISTERED;
    }
    if (out_instance == nullptr || !GuestRangeOk(reinterpret_cast<u64>(out_instance), 4, true)) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    // No codec can size or convert PCM formats 3 to 7, and a type without a codec has nothing to
    // decode with: both are refused here rather than failing every job later.
    const u32 pcm = (flags >> 7) & 7;
    // The format sits in bits 7 to 9: flags 0x101 give 2 and pass, 0x181 give 3 and are refused.
    if (pcm > 2) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    CodecFactory factory;
    {
        std::lock_guard lock{g_factory_mutex};
        factory = g_factories[codec_type];
    }
    if (factory == nullptr) {
        LOG_ERROR(Lib_Ajm, "no codec for codec type {}", codec_type);
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    auto instance = std::make_shared<AjmInstance>();
    instance->flags = flags;
    {
        // Held from the count check to the insertion, so concurrent creates cannot pass the limit
        // together. A factory that returns null leaves the table and the game's output untouched.
        std::unique_lock lock{ctx->instances.lock};
        if (ctx->instances.count == kMaxInstances) {
            return ORBIS_AJM_ERROR_OUT_OF_MEMORY;
        }
        // The codec gets bits 32 to 59 of the flags; the top four bits are dropped.
        instance->codec = factory(static_cast<AjmFormatEncoding>(pcm), static_cast<u32>(flags >> 32) & 0xFFFFFFF);
        if (!instance->codec) {
            return ORBIS_AJM_ERROR_INVALID_PARAMETER;
        }
        // The handle keeps the slot in the low 14 bits and the codec type above it: slot 3 of type
        // 1 becomes 0x4003. sceAjmInstanceDestroy masks with 0x3FFF to get 3 back, so slots must
        // stay below 0x4000.
        const u32 slot = ctx->instances.Insert(std::move(instance));
        *out_instance = slot | (codec_type << 14);
    }
    LOG_DEBUG(Lib_Ajm, "instance = {}", *out_instance);
    return 0;
}

s32 sceAjmInstanceDestroy(u32 context, u32 instance) {
    LOG_DEBUG(Lib_Ajm, "called context = {}, instance = {}", context, instance);
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    // Holds a reference across the removal and is declared before the lock, so if it is the last
    // one, the instance is destroyed only after the table's lock is released.
    std::shared_ptr<AjmInstance> released;
    std::unique_lock lock{ctx->instances.lock};
    released = ctx->instances.Find(instance & 0x3FFF);
    if (!ctx->instances.Remove(instance & 0x3FFF)) {
        return ORBIS_AJM_ERROR_INVALID_INSTANCE;
    }
    lock.unlock();
    return 0;
}

// Reads the type from the handle's bits without a lookup, so it also answers for an instance
// already destroyed: 0x4003 gives 1.
u32 sceAjmInstanceCodecType(u32 instance) { return (instance >> 14) & 0x1F; }

s32 sceAjmMemoryRegister() {
    LOG_TRACE(Lib_Ajm, "(STUBBED) called");
    return 0;
}
s32 sceAjmMemoryUnregister() {
    LOG_TRACE(Lib_Ajm, "(STUBBED) called");
    return 0;
}

namespace {
// A builder writes `size` bytes at the game's buffer; a buffer the game cannot write gets nothing
// and is handed back as it came.
bool BuilderRoom(const void* buffer, u64 size) { return GuestRangeOk(reinterpret_cast<u64>(buffer), size, true); }
u64 Addr(const void* p) { return reinterpret_cast<u64>(p); }
} // namespace

void* sceAjmBatchJobControlBufferRa(void* buffer, u32 instance, u64 flags, void* input_control,
                                    u32 input_control_size, void* output_control, u32 output_control_size,
                                    void* return_address) {
    LOG_TRACE(Lib_Ajm, "called");
    // A return address makes the job 16 bytes longer, so the room checked depends on it.
    if (!BuilderRoom(buffer, return_address ? 64 : 48)) {
        return buffer;
    }
    return BuildControlBufferJob(static_cast<u8*>(buffer), instance, flags, Addr(input_control), input_control_size,
                                 Addr(output_control), output_control_size, Addr(return_address));
}

void* sceAjmBatchJobInlineBuffer(void* buffer, const void* data, u64 size, const void** out_data) {
    LOG_TRACE(Lib_Ajm, "called");
    // The data is padded to 8 bytes after an 8-byte header: 13 bytes need 8 + 16 = 24. The size
    // limit is tested first, so the rounding cannot wrap, and the largest size allowed still fits
    // in 32 bits once rounded.
    if (size > 0xFFFFFFF8ull || !BuilderRoom(buffer, 8 + ((size + 7) & ~7ull)) ||
        !GuestRangeOk(Addr(data), size, false) || (out_data != nullptr && !BuilderRoom(out_data, 8))) {
        return buffer;
    }
    u64 copied = 0;
    u8* next = BuildInlineBuffer(static_cast<u8*>(buffer), data, size, &copied);
    if (out_data != nullptr) {
        *out_data = reinterpret_cast<const void*>(copied);
    }
    return next;
}

void* sceAjmBatchJobRunBufferRa(void* buffer, u32 instance, u64 flags, void* input, u32 input_size, void* output,
                                u32 output_size, void* output_control, u32 output_control_size,
                                void* return_address) {
    LOG_TRACE(Lib_Ajm, "called");
    if (!BuilderRoom(buffer, return_address ? 80 : 64)) {
        return buffer;
    }
    return BuildRunBufferJob(static_cast<u8*>(buffer), instance, flags, Addr(input), input_size, Addr(output),
                             output_size, Addr(output_control), output_control_size, Addr(return_address));
}

void* sceAjmBatchJobRunSplitBufferRa(void* buffer, u32 instance, u64 flags, const AjmBuffer* inputs,
                                     s32 input_count, const AjmBuffer* outputs, s32 output_count,
                                     void* output_control, u32 output_control_size, void* return_address) {
    LOG_TRACE(Lib_Ajm, "called");
    // Negative counts become 0; cast directly to u64 they would turn into huge sizes. The clamped
    // counts are also the ones passed to the builder, so the checked room and the job agree.
    const u64 ins = input_count > 0 ? static_cast<u64>(input_count) : 0;
    const u64 outs = output_count > 0 ? static_cast<u64>(output_count) : 0;
    // Two inputs, one output and a return address need 8 + 16 + 32 + 8 + 16 + 16 = 96 bytes.
    const u64 size = 8 + (return_address ? 16 : 0) + 16 * ins + 8 + 16 * outs + 16;
    if (!BuilderRoom(buffer, size) || !GuestRangeOk(Addr(inputs), ins * sizeof(AjmBuffer), false) ||
        !GuestRangeOk(Addr(outputs), outs * sizeof(AjmBuffer), false)) {
        return buffer;
    }
    return BuildRunSplitBufferJob(static_cast<u8*>(buffer), instance, flags, inputs, static_cast<s32>(ins), outputs,
                                  static_cast<s32>(outs), Addr(output_control), output_control_size,
                                  Addr(return_address));
}

s32 sceAjmBatchStartBuffer(u32 context, const u8* batch, u32 batch_size, s32 priority, void*, u32* out_batch_id) {
    LOG_TRACE(Lib_Ajm, "called context = {}, batch_size = {:#x}, priority = {}", context, batch_size, priority);
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    if ((batch_size & 7) != 0) {
        LOG_ERROR(Lib_Ajm, "ORBIS_AJM_ERROR_MALFORMED_BATCH");
        return ORBIS_AJM_ERROR_MALFORMED_BATCH;
    }
    // Checked before submitting, so that no batch starts whose id could not be given to the game.
    if (out_batch_id == nullptr || !GuestRangeOk(Addr(out_batch_id), 4, true)) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    auto parsed = std::make_shared<AjmBatch>();
    parsed->jobs.reserve(16);
    // The whole batch is parsed before Submit, so a malformed job anywhere in it means none of its
    // jobs are submitted.
    if (!ParseBatch(Addr(batch), batch_size, parsed->jobs)) {
        LOG_ERROR(Lib_Ajm, "ORBIS_AJM_ERROR_MALFORMED_BATCH");
        return ORBIS_AJM_ERROR_MALFORMED_BATCH;
    }
    u32 id = 0;
    const s32 rc = ctx->Submit(std::move(parsed), &id);
    if (rc == 0) {
        *out_batch_id = id;
    }
    return rc;
}

s32 sceAjmBatchWait(u32 context, u32 batch_id, u32 timeout_ms, void*) {
    LOG_TRACE(Lib_Ajm, "called context = {}, batch_id = {}, timeout = {}", context, batch_id, timeout_ms);
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    return ctx->Wait(batch_id, timeout_ms);
}

s32 sceAjmBatchCancel(u32 context, u32 batch_id) {
    LOG_DEBUG(Lib_Ajm, "called context_id = {} batch_id = {}", context, batch_id);
    AjmContext* ctx = FindContext(context);
    if (ctx == nullptr) {
        return ORBIS_AJM_ERROR_INVALID_CONTEXT;
    }
    return ctx->Cancel(batch_id);
}

s32 sceAjmDecMp3ParseFrame(const u8* stream, u32 stream_size, s32 parse_gapless, AjmDecMp3FrameInfo* out) {
    LOG_TRACE(Lib_Ajm, "called stream_size = {} parse_ofl = {}", stream_size, parse_gapless);
    // The full stream_size must be readable, not just the header, and any nonzero parse_gapless
    // counts as true.
    if (stream == nullptr || out == nullptr || !GuestRangeOk(Addr(stream), stream_size, false) ||
        !GuestRangeOk(Addr(out), sizeof(AjmDecMp3FrameInfo), true)) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    return ParseMp3Header(stream, stream_size, parse_gapless != 0, out, true);
}

} // namespace Libraries::Ajm
