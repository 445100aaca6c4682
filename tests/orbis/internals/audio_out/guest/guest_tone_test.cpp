// A guest program opens a stereo port and outputs about a second of a tone through the entries
// its import slots were linked to; what reaches the backend is exactly what it wrote.
#include <filesystem>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/nid.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/audio_out/recording_backend.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"

namespace {

// The guest source below spells out this 1024 and the 47 as literals, so the constants and that
// text have to change together.
constexpr int kFrames = 1024;
constexpr int kBuffers = 47; // 1.003 s at 48 kHz

// C code built for the guest. The three function pointers are the import slots, and the host reads
// the report array once the thread has ended. The right channel is the left one inverted and
// halved, so swapped channels would not compare equal.
constexpr const char* kSource = R"(
int (*ao_init)(void);
int (*ao_open)(int, unsigned, int, unsigned, unsigned, unsigned);
int (*ao_output)(int, const void*);

/* values[0] handle, [1] buffers written, [2] first bad result (0 none), [3] drain result */
long report[4];
static short samples[2048];

static short tone(long t) { return (short)(((t * 440 * 65536 / 48000) & 0xFFFF) - 32768); }

void* tone_main(void* arg) {
    (void)arg;
    if (ao_init() != 0) {
        report[2] = -1;
        return 0;
    }
    const int handle = ao_open(255, 0, 0, 1024, 48000, 1);
    report[0] = handle;
    long t = 0;
    for (int b = 0; b < 47; ++b) {
        for (int f = 0; f < 1024; ++f, ++t) {
            samples[2 * f] = tone(t);
            samples[2 * f + 1] = (short)(-tone(t) / 2);
        }
        const int rc = ao_output(handle, samples);
        if (rc != 2048) {
            report[2] = rc;
            break;
        }
        report[1] = b + 1;
    }
    report[3] = ao_output(handle, 0);
    return 0;
}
)";

// The same sawtooth as the guest's tone(): the phase is counted in 1/65536 of a cycle and wraps
// through the mask. Frame 0 gives -32768, and frame 1 gives 600 - 32768 = -32168. Over 48128
// frames the product passes 32 bits, so it relies on a 64-bit long.
s16 Tone(long t) { return static_cast<s16>(((t * 440 * 65536 / 48000) & 0xFFFF) - 32768); }

TEST(GuestAudio, OneSecondOfToneReachesTheBackendUnchanged) {
    Common::Log::ResetForTest(0);
    TestSupport::GuestSource source;
    source.code = kSource;
    // Ties a pointer in the guest source to the library function it is to be linked to.
    source.imports["ao_init"] = TestSupport::GuestImport("sceAudioOutInit", "libSceAudioOut");
    source.imports["ao_open"] = TestSupport::GuestImport("sceAudioOutOpen", "libSceAudioOut");
    source.imports["ao_output"] = TestSupport::GuestImport("sceAudioOutOutput", "libSceAudioOut");
    std::string error;
    const auto program = TestSupport::CompileGuest(source, &error);
    if (!program) {
        GTEST_SKIP() << "no guest toolchain: " << error;
    }
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    // The bodies are registered before the program is loaded, so that its import slots can be
    // linked to them.
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::AudioOut::HleBodies());
    Libraries::AudioOut::ResetForTest();
    auto recordings = std::make_shared<std::vector<std::shared_ptr<AudioOutTest::Recording>>>();
    // Must be in place before the guest runs, because the guest itself initialises the library and
    // opens the port.
    Libraries::AudioOut::SetBackendFactoryForTest(
        [recordings] { return std::make_unique<AudioOutTest::RecordingFactory>(recordings); });

    TestSupport::TempDir dir;
    std::string load_error;
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &load_error);
    ASSERT_NE(module, nullptr) << load_error;

    const auto at = [&](const char* symbol) { return TestSupport::GuestSymbol(*module, *program, symbol); };
    std::string run_error;
    ASSERT_TRUE(TestSupport::RunGuestThread(at("tone_main"), "Tone", &run_error)) << run_error;

    // Reads the guest's memory directly; the array has four entries of the size the host's long
    // has.
    const long* report = reinterpret_cast<const long*>(at("report"));
    EXPECT_EQ(report[0], 0x20000000) << "handle";
    EXPECT_EQ(report[2], 0) << "bad output result";
    EXPECT_EQ(report[1], kBuffers);
    EXPECT_EQ(report[3], 0) << "drain";
    ASSERT_EQ(recordings->size(), 1u);
    // The guest's last call waited for the final hand-over and returned 0, so the list is complete
    // and is read here without the recording's mutex.
    const auto& buffers = (*recordings)[0]->buffers;
    ASSERT_EQ(buffers.size(), std::size_t{kBuffers});
    // Runs on across buffers, so a lost, repeated or swapped buffer fails at its first frame.
    long t = 0;
    for (std::size_t b = 0; b < buffers.size(); ++b) {
        // Two 16-bit channels make 4 bytes a frame, 4096 bytes a buffer.
        ASSERT_EQ(buffers[b].size(), std::size_t{kFrames} * 4);
        const auto* s = reinterpret_cast<const s16*>(buffers[b].data());
        for (int f = 0; f < kFrames; ++f, ++t) {
            ASSERT_EQ(s[2 * f], Tone(t)) << "buffer " << b << " frame " << f;
            ASSERT_EQ(s[2 * f + 1], static_cast<s16>(-Tone(t) / 2)) << "buffer " << b << " frame " << f;
        }
    }
    // There is no fixture here, so the test itself resets the library and removes its factory.
    Libraries::AudioOut::ResetForTest();
    Libraries::AudioOut::SetBackendFactoryForTest(nullptr);
}

} // namespace
