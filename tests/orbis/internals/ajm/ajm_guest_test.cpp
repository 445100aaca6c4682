// A guest program decodes the MP3 tone through the library's entry points its import slots were
// linked to: context, codec registration, instance, a run-buffer job built in its own memory,
// submission and wait, on a guest thread with its control records on its stack.
#include <cstring>
#include <gtest/gtest.h>

#include "mp3_tone.h"
#include "orbis/common/log.h"
#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/ajm/ajm.h"
#include "orbis/internals/ajm/guest_range.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"

namespace {

// Pairs a function pointer declared in kSource with the library function it is linked to. A name
// on the left must match its declaration there exactly.
constexpr const char* kImports[][2] = {
    {"ajm_initialize", "sceAjmInitialize"},
    {"ajm_register", "sceAjmModuleRegister"},
    {"ajm_create", "sceAjmInstanceCreate"},
    {"ajm_run_job", "sceAjmBatchJobRunBufferRa"},
    {"ajm_start", "sceAjmBatchStartBuffer"},
    {"ajm_wait", "sceAjmBatchWait"},
    {"ajm_parse_frame", "sceAjmDecMp3ParseFrame"},
};

// The guest side of the test. decode_main stops at the first failing call and stores its step
// number and result in values; it returns 0 either way, so the host must read values to learn the
// outcome. The control record and the batch live on the guest stack, which is sound because the
// first job is waited for before they are reused. The second batch names an input at 0x1000 and is
// expected to be refused, so it is not waited for.
constexpr const char* kSource = R"(
int (*ajm_initialize)(long, unsigned*);
int (*ajm_register)(unsigned, unsigned, long);
int (*ajm_create)(unsigned, unsigned, unsigned long, unsigned*);
void* (*ajm_run_job)(void*, unsigned, unsigned long, const void*, unsigned, void*, unsigned, void*, unsigned, void*);
int (*ajm_start)(unsigned, const void*, unsigned, int, void*, unsigned*);
int (*ajm_wait)(unsigned, unsigned, unsigned, void*);
int (*ajm_parse_frame)(const void*, unsigned, int, void*);

unsigned char mp3[65536];
unsigned mp3_size;
short pcm[2 * 50000];
/* values[0] first failing step (0 none), [1] its result, [2] job result, [3] bytes consumed,
   [4] samples decoded, [5] bytes written, [6] gapless kind, [7] encoder delay, [8] total samples,
   [9] the start of a batch whose input is not mapped */
long values[10];

static int fail(long step, long rc) {
    values[0] = step;
    values[1] = rc;
    return 0;
}

void* decode_main(void* arg) {
    (void)arg;
    struct { unsigned long frame_size; unsigned channels, spf, bitrate, rate, delay, frames, total, kind; } info;
    int rc = ajm_parse_frame(mp3, mp3_size, 1, &info);
    if (rc != 0) return (void*)(long)fail(1, rc);
    values[6] = info.kind;
    values[7] = info.delay;
    values[8] = info.total;
    unsigned ctx = 0, instance = 0, batch_id = 0;
    if ((rc = ajm_initialize(0, &ctx)) != 0) return (void*)(long)fail(2, rc);
    if ((rc = ajm_register(ctx, 0, 0)) != 0) return (void*)(long)fail(3, rc);
    if ((rc = ajm_create(ctx, 0, 1, &instance)) != 0) return (void*)(long)fail(4, rc);
    unsigned char batch[128];
    struct { int result, internal; unsigned consumed, written; unsigned long samples; } control;
    const unsigned long flags = 0x1000ul | 0x800000000000ul; /* multiple frames, stream */
    unsigned char* end = ajm_run_job(batch, instance, flags, mp3, mp3_size, pcm, sizeof(pcm), &control,
                                     sizeof(control), 0);
    if ((rc = ajm_start(ctx, batch, (unsigned)(end - batch), 0, 0, &batch_id)) != 0) return (void*)(long)fail(5, rc);
    if ((rc = ajm_wait(ctx, batch_id, 0xFFFFFFFFu, 0)) != 0) return (void*)(long)fail(6, rc);
    values[2] = control.result;
    values[3] = control.consumed;
    values[4] = (long)control.samples;
    values[5] = control.written;
    end = ajm_run_job(batch, instance, flags, (const void*)0x1000, 64, pcm, sizeof(pcm), &control, sizeof(control), 0);
    values[9] = ajm_start(ctx, batch, (unsigned)(end - batch), 0, 0, &batch_id);
    return 0;
}
)";

TEST(AjmGuest, DecodesTheToneThroughTheLibrary) {
    Common::Log::ResetForTest(0);
    const AjmTest::Mp3Tone tone = AjmTest::EncodeTone();
    if (tone.bytes.empty()) {
        GTEST_SKIP() << "libavcodec has no MP3 encoder";
    }
    // 65536 is the size of the guest's mp3 array, which the tone is copied into below.
    ASSERT_LE(tone.bytes.size(), 65536u);
    TestSupport::GuestSource source;
    source.code = kSource;
    for (const auto& [slot, name] : kImports) {
        source.imports[slot] = TestSupport::GuestImport(name, "libSceAjm");
    }
    std::string error;
    const auto program = TestSupport::CompileGuest(source, &error);
    // Both skips come before the runtime starts and the range check is set, so a skipped run
    // leaves neither behind.
    if (!program) {
        GTEST_SKIP() << "no guest toolchain: " << error;
    }
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    // Done before the program is loaded, so that its import slots have function bodies to link to.
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::Ajm::HleBodies());
    // As at start-up: every buffer a batch names must be guest memory.
    Libraries::Ajm::SetGuestRangeCheck(&Libraries::Ajm::MemoryManagerRangeCheck);

    TestSupport::TempDir dir;
    std::string load_error;
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &load_error);
    ASSERT_NE(module, nullptr) << load_error;

    // Guest and host share one address space, so a symbol's address can be used directly as a host
    // pointer.
    const auto at = [&](const char* symbol) { return TestSupport::GuestSymbol(*module, *program, symbol); };
    std::memcpy(reinterpret_cast<void*>(at("mp3")), tone.bytes.data(), tone.bytes.size());
    const u32 size = static_cast<u32>(tone.bytes.size());
    // The guest declares mp3_size as a 4-byte unsigned. Input and size must both be in place
    // before the thread starts, as it parses them first.
    std::memcpy(reinterpret_cast<void*>(at("mp3_size")), &size, 4);

    std::string run_error;
    // The values are read straight after this call, so it has to return after decode_main has
    // finished.
    ASSERT_TRUE(TestSupport::RunGuestThread(at("decode_main"), "Decoder", &run_error)) << run_error;

    const long* v = reinterpret_cast<const long*>(at("values"));
    // Look at this one first when the test fails: after an early stop the later entries are still
    // 0 and their failures say nothing new.
    EXPECT_EQ(v[0], 0) << "step " << v[0] << " failed with " << std::hex << v[1];
    EXPECT_EQ(v[6], 1) << "Info record with LAME tag";
    EXPECT_EQ(v[7], 1152 + tone.delay + 529);
    // The reported delay is larger than the encoder's own. An encoder delay of 576, for instance,
    // would be reported as 1152 + 576 + 529 = 2257.
    EXPECT_EQ(v[8], static_cast<long>(tone.samples));
    // The expected end of a job that decodes multiple frames: it goes on until the input runs out,
    // so this result comes together with all bytes consumed and all samples decoded.
    EXPECT_EQ(v[2], Libraries::Ajm::ORBIS_AJM_RESULT_NOT_ENOUGH_DATA);
    EXPECT_EQ(v[3], static_cast<long>(tone.bytes.size()));
    EXPECT_EQ(v[4], static_cast<long>(tone.samples));
    // A sample is two 16-bit channels, 4 bytes; 1000 samples would be 4000 bytes. The guest's pcm
    // array has room for 50000 of them.
    EXPECT_EQ(v[5], static_cast<long>(tone.samples) * 4);
    // The unmapped input is refused when the batch is started, before any decoding. The guest
    // widened the int result to long, so it is narrowed again to compare.
    EXPECT_EQ(static_cast<s32>(v[9]), Libraries::Ajm::ORBIS_AJM_ERROR_MALFORMED_BATCH);
    // The check is global, and other Ajm tests name ordinary host buffers in their batches, so it
    // must not stay set.
    Libraries::Ajm::SetGuestRangeCheck(nullptr);
    Libraries::Ajm::DestroyAllContextsForTest();
}

} // namespace
