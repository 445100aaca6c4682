// The signal calls as the game reaches them, and the rules of applying an action, on the test's
// own thread standing in for a guest thread.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/common/errno.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/core/signals/signals.h"
#include "orbis/internals/kernel/signals/signals.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "signals_env.h"
#include "support/registered_entry.h"

namespace {

namespace Kernel = Libraries::Kernel;
using Kernel::GuestSigaction;
using Kernel::GuestSigset;
using Kernel::GuestStack;

using SignalsTest::RunOnGuestThread;

// The signal state of the guest thread a test body runs on.
Kernel::Pthread& Self() { return *Kernel::CurrentThread(); }
// Refers to the thread's live mask words, not a copy, so a write through it takes effect at once.
// Signal n is bit (n - 1) % 32 of word (n - 1) / 32: signal 30 is bit 29 of word 0, signal 100 bit
// 3 of word 3. Use it only inside a RunOnGuestThread body, where there is a current thread.
GuestSigset& Mask() { return *reinterpret_cast<GuestSigset*>(Self().signal_mask); }

// Each test gets a resolver filled by RegisterSignals and looks its calls up there by name and
// library, so the registration is tested along with the behaviour. The installed actions are not
// part of the fixture and outlive it, hence the reset in TearDown.
class SignalCalls : public ::testing::Test {
protected:
    // The guest environment is checked first; a fatal failure here keeps the test body from
    // running with sigaction_ still null.
    void SetUp() override {
        ASSERT_TRUE(SignalsTest::Guest().error.empty()) << SignalsTest::Guest().error;
        Kernel::RegisterSignals(&resolver_);
        sigaction_ = Entry<s32(s32, const GuestSigaction*, GuestSigaction*)>("sigaction");
    }
    // Puts handler 0 back for each signal number from 1 to 128, so no action leaks into the next
    // test. The numbers sigaction refuses, such as 9, 17 and 32, are tried as well and their
    // result is ignored. It calls posix_sigaction directly because TearDown also runs after a
    // failed SetUp, when sigaction_ may be null.
    void TearDown() override {
        for (s32 sig = 1; sig <= 128; ++sig) {
            const GuestSigaction none{};
            Kernel::posix_sigaction(sig, &none, nullptr);
        }
    }

    template <typename F>
    F* Entry(const char* name, const char* library = "libkernel") {
        // F may be a function type or a data type, as with _sigintr below. A missing entry is a
        // non-fatal failure and null comes back, so a caller that goes on to use the entry must be
        // able to rely on it being registered.
        F* entry = TestSupport::RegisteredEntry<F>(resolver_, name, library, "libkernel");
        EXPECT_NE(entry, nullptr) << name << " in " << library;
        return entry;
    }

    Core::Loader::SymbolsResolver resolver_;
    s32 (*sigaction_)(s32, const GuestSigaction*, GuestSigaction*) = nullptr;
};

// The check is the EXPECT_NE inside Entry. void() is only a placeholder type: these entries are
// looked up and not called through it.
TEST_F(SignalCalls, RegisteredUnderEveryLibrary) {
    for (const char* library : {"libkernel", "libScePosix", "libkernel_psmkit"}) {
        for (const char* name : {"sigaction", "signal", "sigemptyset", "sigfillset", "sigaddset", "sigdelset",
                                 "sigismember", "sigprocmask", "sigaltstack"}) {
            Entry<void()>(name, library);
        }
    }
    Entry<void()>("pthread_sigmask", "libScePosix");
    Entry<void()>("sigpending", "libScePosix");
    Entry<void()>("sceKernelInstallExceptionHandler", "libkernel_unity");
    Entry<void()>("sceKernelRemoveExceptionHandler", "libkernel_unity");
    const auto* sigintr = Entry<const GuestSigset>("_sigintr");
    ASSERT_NE(sigintr, nullptr);
    // The four words are ORed, so the result is zero only if no signal is in the set.
    EXPECT_EQ(sigintr->bits[0] | sigintr->bits[1] | sigintr->bits[2] | sigintr->bits[3], 0u);
}

TEST_F(SignalCalls, SigactionRefusesWhatCannotBeCaught) {
    // Each field has its own non-zero value, the trailing pad too, so the memcmp below notices any
    // field that is dropped or swapped.
    GuestSigaction act{0x1234, 0x40, {{1, 2, 3, 4}}, 0x55};
    // 0, 129 and -1 lie outside the range 1 to 128; 9, 17 and 32 lie inside it and are refused all
    // the same.
    for (s32 sig : {0, 9, 17, 32, 129, -1}) {
        Kernel::GuestErrno = 0;
        EXPECT_EQ(sigaction_(sig, &act, nullptr), -1) << sig;
        EXPECT_EQ(Kernel::GuestErrno, Kernel::POSIX_EINVAL) << sig;
    }
    // The two ends of the range and the two neighbours of the refused 32.
    for (s32 sig : {1, 31, 33, 128}) {
        EXPECT_EQ(sigaction_(sig, &act, nullptr), 0) << sig;
        GuestSigaction back{};
        EXPECT_EQ(sigaction_(sig, nullptr, &back), 0);
        EXPECT_EQ(std::memcmp(&back, &act, sizeof(act)), 0) << sig; // padding included
    }
    // The old action is stored before the new one is read: one record as both leaves the entry.
    EXPECT_EQ(sigaction_(33, &act, nullptr), 0);
    // With one record as both arguments, the stored 0x1234 overwrites 0x999 before the new action
    // is read. The entry therefore gets its own old handler back and 0x999 is lost.
    GuestSigaction both = act;
    both.handler = 0x999;
    EXPECT_EQ(sigaction_(33, &both, &both), 0);
    EXPECT_EQ(both.handler, 0x1234u);
    GuestSigaction now{};
    sigaction_(33, nullptr, &now);
    EXPECT_EQ(now.handler, 0x1234u);
}

TEST_F(SignalCalls, SignalStoresRestartAndReturnsThePreviousHandler) {
    auto* signal = Entry<u64(s32, u64)>("signal");
    EXPECT_EQ(signal(30, 0x100), 0u);
    EXPECT_EQ(signal(30, 0x200), 0x100u);
    GuestSigaction entry{};
    sigaction_(30, nullptr, &entry);
    EXPECT_EQ(entry.handler, 0x200u);
    EXPECT_EQ(entry.flags, Kernel::POSIX_SA_RESTART);
    Kernel::GuestErrno = 0;
    // Failure is all ones, since 0 is already the answer for a signal that had no handler.
    EXPECT_EQ(signal(9, 0x100), ~u64{0});
    EXPECT_EQ(Kernel::GuestErrno, Kernel::POSIX_EINVAL);
}

TEST_F(SignalCalls, SetsUseTheFourWordLayout) {
    auto* empty = Entry<s32(GuestSigset*)>("sigemptyset");
    auto* fill = Entry<s32(GuestSigset*)>("sigfillset");
    auto* add = Entry<s32(GuestSigset*, s32)>("sigaddset");
    auto* del = Entry<s32(GuestSigset*, s32)>("sigdelset");
    auto* member = Entry<s32(const GuestSigset*, s32)>("sigismember");
    GuestSigset set;
    // Starts from a non-zero pattern, so the exact word values expected below hold only if
    // sigemptyset cleared them.
    std::memset(&set, 0x5A, sizeof(set));
    EXPECT_EQ(empty(&set), 0);
    EXPECT_EQ(add(&set, 128), 0);
    // Signal 128 is bit 127 counted from zero: word 127 / 32 = 3, bit 127 % 32 = 31. Signal 33
    // likewise is bit 0 of word 1.
    EXPECT_EQ(set.bits[3], 0x80000000u);
    EXPECT_EQ(add(&set, 1), 0);
    EXPECT_EQ(add(&set, 33), 0);
    EXPECT_EQ(set.bits[0], 1u);
    EXPECT_EQ(set.bits[1], 1u);
    EXPECT_EQ(member(&set, 33), 1);
    EXPECT_EQ(member(&set, 34), 0);
    EXPECT_EQ(del(&set, 33), 0);
    EXPECT_EQ(member(&set, 33), 0);
    for (s32 bad : {0, 129}) {
        Kernel::GuestErrno = 0;
        EXPECT_EQ(add(&set, bad), -1);
        EXPECT_EQ(Kernel::GuestErrno, Kernel::POSIX_EINVAL);
        EXPECT_EQ(del(&set, bad), -1);
        EXPECT_EQ(member(&set, bad), -1);
    }
    EXPECT_EQ(fill(&set), 0);
    for (u32 word : set.bits) {
        EXPECT_EQ(word, 0xFFFFFFFFu);
    }
}

// pthread_sigmask answers the error number; sigprocmask and _sigprocmask, the system call, -1
// with the error in errno.
TEST_F(SignalCalls, MaskCallsAnswerTheirErrorsInTheirOwnForms) {
    auto* procmask = Entry<s32(s32, const GuestSigset*, GuestSigset*)>("sigprocmask");
    auto* thread_mask = Entry<s32(s32, const GuestSigset*, GuestSigset*)>("pthread_sigmask");
    // Both names must lead to the same function, so the addresses are compared; the cast only
    // brings them to one type.
    EXPECT_EQ(Entry<void()>("_sigprocmask"), reinterpret_cast<void (*)()>(procmask));
    // Off a guest thread there is no mask.
    GuestSigset any{{1, 0, 0, 0}};
    Kernel::GuestErrno = 0;
    EXPECT_EQ(procmask(1, &any, nullptr), -1);
    EXPECT_EQ(Kernel::GuestErrno, Kernel::POSIX_EINVAL);
    EXPECT_EQ(thread_mask(1, &any, nullptr), Kernel::POSIX_EINVAL);
    RunOnGuestThread([&] {
    // The steps build on each other. Mode 1 adds a, giving 0x3 in word 0 and the top bit of word
    // 3. Mode 2 removes b, which leaves 0x2 and does not touch word 3. Mode 3 replaces the whole
    // mask with b, so word 0 is 0x1 and word 3 is cleared.
    GuestSigset a{{0x3, 0, 0, 0x80000000}};
    GuestSigset b{{0x1, 0, 0, 0}};
    GuestSigset old{};
    EXPECT_EQ(procmask(1, &a, &old), 0);
    EXPECT_EQ(old.bits[0], 0u);
    EXPECT_EQ(thread_mask(2, &b, &old), 0);
    EXPECT_EQ(old.bits[0], 0x3u);
    EXPECT_EQ(Mask().bits[0], 0x2u);
    EXPECT_EQ(Mask().bits[3], 0x80000000u);
    EXPECT_EQ(procmask(3, &b, nullptr), 0);
    EXPECT_EQ(Mask().bits[0], 0x1u);
    EXPECT_EQ(Mask().bits[3], 0u);
    // The values just outside modes 1 to 3. A refused call must leave the mask at the 0x1 set
    // above.
    for (s32 how : {0, 4}) {
        Kernel::GuestErrno = 0;
        EXPECT_EQ(procmask(how, &a, nullptr), -1);
        EXPECT_EQ(Kernel::GuestErrno, Kernel::POSIX_EINVAL);
        EXPECT_EQ(thread_mask(how, &a, nullptr), Kernel::POSIX_EINVAL);
        EXPECT_EQ(Mask().bits[0], 0x1u);
    }
    // A null set only reports.
    EXPECT_EQ(procmask(0, nullptr, &old), 0);
    EXPECT_EQ(old.bits[0], 0x1u);
    });
}

TEST_F(SignalCalls, PendingReportsCountedSignalsWhateverTheMask) {
    auto* pending = Entry<s32(GuestSigset*)>("sigpending", "libScePosix");
    RunOnGuestThread([&] {
        // The counters are indexed by signal number minus one: 29 is signal 30, and 99 is signal
        // 100, or word 3, bit 3. A count of 2 still shows as a single bit.
        Self().pending_signals[29] = 2;
        Self().pending_signals[99] = 1;
        Mask().bits[0] = 1u << 29;
        Mask().bits[3] = 1u << 3;
        GuestSigset set{};
        EXPECT_EQ(pending(&set), 0);
        EXPECT_EQ(set.bits[0], 1u << 29);
        EXPECT_EQ(set.bits[3], 1u << 3);
        // Nothing may stay pending once the body ends and the thread goes on to exit.
        Self().pending_signals[29] = 0;
        Self().pending_signals[99] = 0;
    });
}

TEST_F(SignalCalls, AlternateStackChecks) {
    auto* altstack = Entry<s32(const GuestStack*, GuestStack*)>("sigaltstack");
    struct AltCase {
        u64 size;
        s32 flags;
        s32 result;
        s32 error;
    };
    // The rows depend on their order, as previous carries over from one to the next. The smallest
    // size accepted is 2048, but a disabled stack may be smaller. The last two rows are refused
    // for their flags and must still report the 2048 byte stack of the third.
    const AltCase cases[] = {
        {2047, 0, -1, Kernel::POSIX_ENOMEM},
        {2047, Kernel::POSIX_SS_DISABLE, 0, 0},
        {2048, 0, 0, 0},
        {4096, Kernel::POSIX_SS_ONSTACK, -1, Kernel::POSIX_EINVAL},
        {4096, 0x8, -1, Kernel::POSIX_EINVAL},
    };
    RunOnGuestThread([&] {
    GuestStack previous{};
    for (const AltCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " flags " << c.flags);
        GuestStack ss{0x10000, c.size, c.flags, 0};
        // Filled with ones, so a call that leaves the old record unwritten fails the comparison
        // with previous.
        GuestStack old{1, 1, 1, 1};
        Kernel::GuestErrno = 0;
        EXPECT_EQ(altstack(&ss, &old), c.result);
        // The previous record comes back even when the new one is refused.
        EXPECT_EQ(std::memcmp(&old, &previous, sizeof(old)), 0);
        if (c.result == 0) {
            previous = ss;
        } else {
            EXPECT_EQ(Kernel::GuestErrno, c.error);
        }
        EXPECT_EQ(std::memcmp(&Self().alt_stack, &previous, sizeof(previous)), 0);
    }
    });
}

TEST_F(SignalCalls, ExceptionHandlersOnlyForTheirSignals) {
    auto* install = Entry<s32(s32, u64)>("sceKernelInstallExceptionHandler");
    auto* remove = Entry<s32(s32)>("sceKernelRemoveExceptionHandler");
    for (s32 sig : {0, 2, 5, 9, 31, 129}) {
        EXPECT_EQ(static_cast<u32>(install(sig, 0x1000)), 0x80020016u) << sig;
        EXPECT_EQ(static_cast<u32>(remove(sig)), 0x80020016u) << sig;
    }
    EXPECT_EQ(install(11, 0x1000), 0);
    // One handler per signal: a second install is refused until the first is removed.
    EXPECT_EQ(static_cast<u32>(install(11, 0x2000)), 0x80020023u);
    GuestSigaction entry{};
    sigaction_(11, nullptr, &entry);
    // The action holds the common callback, not the address 0x1000 that was passed in.
    EXPECT_EQ(entry.handler, reinterpret_cast<u64>(&Kernel::sceCallbackHandler));
    EXPECT_EQ(entry.flags, 0x42);
    EXPECT_EQ(remove(11), 0);
    sigaction_(11, nullptr, &entry);
    EXPECT_EQ(entry.handler, 0u);
    EXPECT_EQ(install(11, 0x2000), 0);
    EXPECT_EQ(remove(11), 0);
    // Removing where nothing was installed succeeds.
    EXPECT_EQ(remove(30), 0);
    auto* debug_raise = Entry<s32(u32, s32)>("sceKernelDebugRaiseException");
    EXPECT_EQ(static_cast<u32>(debug_raise(0x1234, 1)), 0x80020016u);
}

// A handler reached through HandleGuestSignal records the mask it runs under and where it runs.
struct Seen {
    int calls = 0;
    GuestSigset mask{};
    u64 stack = 0;
    s32 alt_flags = 0;
};
// Global because the handler is a plain function that gets only the signal number.
// RunOnGuestThread joins its thread, so the handler and the test do not touch it at the same time.
Seen g_seen;

void RecordingHandler(s32) {
    ++g_seen.calls;
    g_seen.mask = Mask();
    // The address of a local tells which stack the handler runs on.
    int here;
    g_seen.stack = reinterpret_cast<u64>(&here);
    g_seen.alt_flags = Self().alt_stack.ss_flags;
    // Whatever the handler does to the mask is undone afterwards.
    Mask().bits[2] = 0xFFFF;
}

// Applies the signal directly on the calling thread, with no real fault and a null context. The
// handler has finished by the time this returns; false means the signal was not handled here.
bool Apply(s32 sig) {
    Core::Signals::GuestSigInfo info{};
    info.signo = sig;
    return Kernel::HandleGuestSignal(Kernel::CurrentThread(), sig, &info, nullptr);
}

TEST_F(SignalCalls, ApplyingAnAction) {
    RunOnGuestThread([&] {
    // Default actions: 11 ends the process (not handled), 20 and 40 are consumed.
    EXPECT_FALSE(Apply(11));
    EXPECT_TRUE(Apply(20));
    EXPECT_TRUE(Apply(40));
    EXPECT_FALSE(Apply(0));
    EXPECT_FALSE(Apply(129));
    // Handler value 1 means ignore, which turns signal 11 from unhandled into consumed.
    GuestSigaction ignore{1, 0, {}, 0};
    sigaction_(11, &ignore, nullptr);
    EXPECT_TRUE(Apply(11));

    // The signal itself and the action's mask are blocked while it runs, the old mask after.
    g_seen = {};
    // Bit 4 of word 1 is signal 37. With signal 3 already blocked below, the handler must see 3,
    // 30 and 37 blocked.
    GuestSigaction act{reinterpret_cast<u64>(&RecordingHandler), 0, {{0, 1u << 4, 0, 0}}, 0};
    sigaction_(30, &act, nullptr);
    Mask().bits[0] = 1u << 2;
    EXPECT_TRUE(Apply(30));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.mask.bits[0], (1u << 2) | (1u << 29));
    EXPECT_EQ(g_seen.mask.bits[1], 1u << 4);
    EXPECT_EQ(Mask().bits[0], 1u << 2);
    EXPECT_EQ(Mask().bits[2], 0u);
    // A blocked signal is not applied.
    Mask().bits[0] |= 1u << 29;
    EXPECT_FALSE(Apply(30));
    EXPECT_EQ(g_seen.calls, 1);
    Mask() = {};

    // SA_NODEFER leaves the signal open inside its handler.
    act.flags = Kernel::POSIX_SA_NODEFER;
    // Emptied so that any bit seen in the handler could only come from the signal itself.
    act.mask = {};
    sigaction_(30, &act, nullptr);
    EXPECT_TRUE(Apply(30));
    EXPECT_EQ(g_seen.mask.bits[0], 0u);

    // SA_RESETHAND runs once; the next delivery takes the default action.
    act.flags = Kernel::POSIX_SA_RESETHAND;
    sigaction_(10, &act, nullptr);
    EXPECT_TRUE(Apply(10));
    // The third call: one for the plain action, none while blocked, one with SA_NODEFER and this
    // one.
    EXPECT_EQ(g_seen.calls, 3);
    EXPECT_FALSE(Apply(10));
    EXPECT_EQ(g_seen.calls, 3);
    });
}

TEST_F(SignalCalls, OnStackHandlersRunOnTheAlternateStack) {
    RunOnGuestThread([&] {
    // Real memory, because the handler does run on it; it must outlive the last Apply.
    std::vector<u8> stack(64 * 1024);
    const GuestStack ss{reinterpret_cast<u64>(stack.data()), stack.size(), 0, 0};
    ASSERT_EQ(Kernel::posix_sigaltstack(&ss, nullptr), 0);
    g_seen = {};
    const GuestSigaction act{reinterpret_cast<u64>(&RecordingHandler), Kernel::POSIX_SA_ONSTACK, {}, 0};
    sigaction_(30, &act, nullptr);
    EXPECT_TRUE(Apply(30));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_GE(g_seen.stack, ss.sp);
    EXPECT_LT(g_seen.stack, ss.sp + ss.size);
    // The flag is set only while the handler runs on the alternate stack, so the copy taken inside
    // has it and the thread's own record is back to 0 afterwards.
    EXPECT_EQ(g_seen.alt_flags & Kernel::POSIX_SS_ONSTACK, Kernel::POSIX_SS_ONSTACK);
    EXPECT_EQ(Self().alt_stack.ss_flags, 0);
    // Disabled, the handler runs where it is.
    const GuestStack off{reinterpret_cast<u64>(stack.data()), stack.size(), Kernel::POSIX_SS_DISABLE, 0};
    ASSERT_EQ(Kernel::posix_sigaltstack(&off, nullptr), 0);
    EXPECT_TRUE(Apply(30));
    EXPECT_TRUE(g_seen.stack < ss.sp || g_seen.stack >= ss.sp + ss.size);
    });
}

} // namespace
