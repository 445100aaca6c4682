/*
 * Call results are negative s32 values of which one is returned, as AjmContext's Submit, Wait and
 * Cancel do, while job result bits are u32 flags that RunDecodingJob ORs together; a nonzero set
 * ends the job's decode loop.
 */
#pragma once
// Results of the audio decoding library: call results returned to the game, and the bits of a
// job's result record.
#include "orbis/common/types.h"

namespace Libraries::Ajm {

constexpr s32 ORBIS_AJM_ERROR_INVALID_CONTEXT = static_cast<s32>(0x80930002);
constexpr s32 ORBIS_AJM_ERROR_INVALID_INSTANCE = static_cast<s32>(0x80930003);
constexpr s32 ORBIS_AJM_ERROR_INVALID_BATCH = static_cast<s32>(0x80930004);
constexpr s32 ORBIS_AJM_ERROR_INVALID_PARAMETER = static_cast<s32>(0x80930005);
constexpr s32 ORBIS_AJM_ERROR_OUT_OF_RESOURCES = static_cast<s32>(0x80930006);
constexpr s32 ORBIS_AJM_ERROR_OUT_OF_MEMORY = static_cast<s32>(0x80930007);
constexpr s32 ORBIS_AJM_ERROR_CODEC_ALREADY_REGISTERED = static_cast<s32>(0x80930009);
constexpr s32 ORBIS_AJM_ERROR_CODEC_NOT_REGISTERED = static_cast<s32>(0x8093000A);
constexpr s32 ORBIS_AJM_ERROR_WRONG_REVISION_FLAG = static_cast<s32>(0x8093000B);
// Wait returns this when the batch already has a waiter.
constexpr s32 ORBIS_AJM_ERROR_BUSY = static_cast<s32>(0x8093000D);
// Wait's timeout passed; the batch stays registered, so its id can be waited on again.
constexpr s32 ORBIS_AJM_ERROR_IN_PROGRESS = static_cast<s32>(0x8093000F);
constexpr s32 ORBIS_AJM_ERROR_MALFORMED_BATCH = static_cast<s32>(0x80930011);
// Reported by Wait; Cancel itself returns 0 even when the batch already runs.
constexpr s32 ORBIS_AJM_ERROR_CANCELLED = static_cast<s32>(0x80930017);

// Job result bits.
constexpr u32 ORBIS_AJM_RESULT_INVALID_PARAMETER = 0x4;
constexpr u32 ORBIS_AJM_RESULT_NOT_ENOUGH_DATA = 0x8;
constexpr u32 ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM = 0x10;
constexpr u32 ORBIS_AJM_RESULT_CODEC_ERROR = 0x40000000;
constexpr u32 ORBIS_AJM_RESULT_FATAL = 0x80000000;

} // namespace Libraries::Ajm
