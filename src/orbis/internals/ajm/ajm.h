#pragma once
// The audio decoding library: contexts with registered codecs and decoder instances, batches of
// decoding jobs run by one worker thread per context.
#include <span>

#include "orbis/common/types.h"
#include "orbis/internals/ajm/ajm_batch.h"
#include "orbis/internals/ajm/ajm_error.h"

namespace Core {
struct HleBody;
}

namespace Libraries::Ajm {

struct AjmDecMp3FrameInfo;

s32 sceAjmInitialize(s64 reserved, u32* out_context);
s32 sceAjmModuleRegister(u32 context, u32 codec_type, s64 reserved);
s32 sceAjmInstanceCreate(u32 context, u32 codec_type, u64 flags, u32* out_instance);
s32 sceAjmInstanceDestroy(u32 context, u32 instance);
u32 sceAjmInstanceCodecType(u32 instance);
// No behaviour; unlike the table's named stubs these two say so at trace level only.
s32 sceAjmMemoryRegister();
s32 sceAjmMemoryUnregister();
void* sceAjmBatchJobControlBufferRa(void* buffer, u32 instance, u64 flags, void* input_control,
                                    u32 input_control_size, void* output_control, u32 output_control_size,
                                    void* return_address);
void* sceAjmBatchJobInlineBuffer(void* buffer, const void* data, u64 size, const void** out_data);
void* sceAjmBatchJobRunBufferRa(void* buffer, u32 instance, u64 flags, void* input, u32 input_size, void* output,
                                u32 output_size, void* output_control, u32 output_control_size, void* return_address);
void* sceAjmBatchJobRunSplitBufferRa(void* buffer, u32 instance, u64 flags, const AjmBuffer* inputs,
                                     s32 input_count, const AjmBuffer* outputs, s32 output_count,
                                     void* output_control, u32 output_control_size, void* return_address);
s32 sceAjmBatchStartBuffer(u32 context, const u8* batch, u32 batch_size, s32 priority, void* error_info,
                           u32* out_batch_id);
s32 sceAjmBatchWait(u32 context, u32 batch_id, u32 timeout_ms, void* error_info);
s32 sceAjmBatchCancel(u32 context, u32 batch_id);
s32 sceAjmDecMp3ParseFrame(const u8* stream, u32 stream_size, s32 parse_gapless, AjmDecMp3FrameInfo* out);

// Ends every context (its worker first) and empties the registry, so ids start at 1 again. For
// teardown and tests; the game never sees it.
void DestroyAllContextsForTest();

std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::Ajm
