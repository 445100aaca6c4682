/*
 * Follows a graphics interrupt from the controller to the event queues that a game registered for
 * it. A test creates a queue, registers an interrupt number on it through sceGnmAddEqEvent, raises
 * that number on the controller and reads the queue with a wait or a poll. The registration call
 * is looked up by its NID, as a game's import would be. The interrupt controller is one shared
 * instance, while the handle table with the queues is made anew around each fixture test.
 */
#include <chrono>
#include <future>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/core/platform/interrupts.h"
#include "orbis/internals/gnm_driver/gnm_driver.h"
#include "orbis/internals/kernel/equeue/equeue.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"

namespace {

using namespace Libraries::Kernel;
using Platform::InterruptController;

// The low part is the error number: 9, 0x16 = 22 and 0x3C = 60. The cast is needed because the
// literals do not fit a signed 32-bit value.
constexpr s32 kEbadf = static_cast<s32>(0x80020009), kEinval = static_cast<s32>(0x80020016),
              kEtimedout = static_cast<s32>(0x8002003C);

using AddEqEventFn = s32(s64, u64, void*);

// Sets up a fresh handle table and a resolver with the driver's functions, then keeps the address
// of the registration call. The controller is not reset, so handlers of earlier tests may still be
// registered.
class GpuInterrupts : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Core::FileSys::CreateHandleTableForTest();
        Core::RegisterHleTableLibrary(&resolver, "libSceGnmDriver", {Libraries::GnmDriver::HleBodies()});
        Core::Loader::SymbolRecord key;
        key.nid = Core::Loader::NidOfSymbolName("sceGnmAddEqEvent");
        key.library = "libSceGnmDriver";
        key.module = "libSceGnmDriver";
        const auto found = resolver.FindSymbolForTest(key);
        ASSERT_TRUE(found);
        add_eq_event = reinterpret_cast<AddEqEventFn*>(found->address);
    }
    // Replacing the table drops this test's queues, so a later test does not find them under their
    // handles.
    void TearDown() override { Core::FileSys::CreateHandleTableForTest(); }

    SceKernelEqueue NewQueue() {
        SceKernelEqueue eq = -1;
        EXPECT_EQ(sceKernelCreateEqueue(&eq, "gfx"), 0);
        return eq;
    }
    // Takes what is ready without blocking and returns the number of reports. A caller's own array
    // needs room for four events, because that limit is passed on regardless. Reading consumes
    // edge events, so a second poll without a new interrupt gives 0.
    static s32 PollCount(SceKernelEqueue eq, OrbisKernelEvent* ev = nullptr) {
        OrbisKernelEvent local[4]{};
        s32 count = 0;
        const u32 zero = 0;
        sceKernelWaitEqueue(eq, ev ? ev : local, 4, &count, &zero);
        return count;
    }

    Core::Loader::SymbolsResolver resolver;
    AddEqEventFn* add_eq_event = nullptr;
};

// The end-of-pipe interrupt reaches a thread waiting on the registered queue with the event
// record {ident 64, filter -14, data 64, the game's user data}.
TEST_F(GpuInterrupts, EndOfPipeReachesAWaitingThread) {
    const SceKernelEqueue eq = NewQueue();
    int marker = 0;
    ASSERT_EQ(add_eq_event(eq, 64, &marker), 0);
    auto waiter = std::async(std::launch::async, [eq] {
        OrbisKernelEvent ev{};
        s32 count = 0;
        // The null timeout means waiting without a limit, so only an event ends this call.
        const s32 rc = sceKernelWaitEqueue(eq, &ev, 1, &count, nullptr);
        return std::make_tuple(rc, count, ev);
    });
    // The short wait must run out: it shows that registering alone does not wake the thread. The
    // later limit of 120 seconds merely keeps a lost event from hanging the test on the first
    // wait.
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    InterruptController::Instance().Raise(Platform::kInterruptGfxEop);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto [rc, count, ev] = waiter.get();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ev.ident, 64u);
    EXPECT_EQ(ev.filter, -14);
    EXPECT_EQ(ev.data, 64);
    EXPECT_EQ(ev.udata, reinterpret_cast<u64>(&marker));
}

TEST_F(GpuInterrupts, EveryRegisteredQueueIsTriggeredOnce) {
    const SceKernelEqueue a = NewQueue();
    const SceKernelEqueue b = NewQueue();
    ASSERT_EQ(add_eq_event(a, 64, nullptr), 0);
    ASSERT_EQ(add_eq_event(b, 64, nullptr), 0);
    // The same queue and number again: refused, the first handler and its event stay.
    const std::size_t handlers = InterruptController::Instance().HandlerCountForTest(64);
    EXPECT_EQ(add_eq_event(a, 64, nullptr), kEinval);
    // Compared with the count taken just before, not with a fixed number, since the shared
    // controller may hold handlers from other tests.
    EXPECT_EQ(InterruptController::Instance().HandlerCountForTest(64), handlers);
    EXPECT_TRUE(EventQueueRegistry::Find(static_cast<s32>(a))->HasEvent(64, kFilterGraphicsCore));

    // A single raise has to serve both queues; each then holds its own report.
    InterruptController::Instance().Raise(64);
    EXPECT_EQ(PollCount(a), 1);
    EXPECT_EQ(PollCount(b), 1);
    // Edge events: one interrupt, one report.
    EXPECT_EQ(PollCount(a), 0);
    EXPECT_EQ(PollCount(b), 0);
}

TEST_F(GpuInterrupts, RefusedAndUndeliveredNumbers) {
    EXPECT_EQ(add_eq_event(12345, 64, nullptr), kEbadf);

    // Above the controller's range: nothing registered, no event left behind.
    const SceKernelEqueue eq = NewQueue();
    EXPECT_EQ(add_eq_event(eq, 65, nullptr), kEinval);
    EXPECT_EQ(InterruptController::Instance().HandlerCountForTest(65), 0u);
    // The event count is checked as well as the handlers, because a refused call must leave
    // neither half of a registration.
    EXPECT_EQ(EventQueueRegistry::Find(static_cast<s32>(eq))->EventCount(), 0u);

    // Lines 7 to 63 are accepted, but their events never fire.
    ASSERT_EQ(add_eq_event(eq, 10, nullptr), 0);
    EXPECT_TRUE(EventQueueRegistry::Find(static_cast<s32>(eq))->HasEvent(10, kFilterGraphicsCore));
    InterruptController::Instance().Raise(10);
    OrbisKernelEvent ev{};
    s32 count = 0;
    const u32 zero = 0;
    // The zero timeout makes an empty queue answer at once with the timeout error, so the
    // registered event is shown to be present but not triggered.
    EXPECT_EQ(sceKernelWaitEqueue(eq, &ev, 1, &count, &zero), kEtimedout);

    // Lines below 7 are delivered.
    const SceKernelEqueue low = NewQueue();
    ASSERT_EQ(add_eq_event(low, 2, nullptr), 0);
    InterruptController::Instance().Raise(2);
    OrbisKernelEvent got[4]{};
    ASSERT_EQ(PollCount(low, got), 1);
    EXPECT_EQ(got[0].ident, 2u);
    EXPECT_EQ(got[0].data, 2);
}

// A deleted queue's handler stays registered but does nothing; a new queue registers anew even
// where the allocator hands out the old queue's memory.
TEST_F(GpuInterrupts, DeletedQueuesAreNotTriggered) {
    const SceKernelEqueue old_queue = NewQueue();
    ASSERT_EQ(add_eq_event(old_queue, 64, nullptr), 0);
    ASSERT_EQ(sceKernelDeleteEqueue(old_queue), 0);
    // At this point the deleted queue's handler is still called and has to cope with its queue
    // being gone.
    InterruptController::Instance().Raise(64);
    const SceKernelEqueue fresh = NewQueue();
    EXPECT_EQ(add_eq_event(fresh, 64, nullptr), 0);
    InterruptController::Instance().Raise(64);
    // Exactly one report: the handler left over from the old queue adds nothing to the new one.
    EXPECT_EQ(PollCount(fresh), 1);
}

TEST(InterruptControllerLines, RaiseWithoutHandlersOnlyLogs) {
    InterruptController::Instance().Raise(63);
    InterruptController::Instance().Raise(1000);
    EXPECT_FALSE(InterruptController::Instance().Register(1000, 1, [](Platform::InterruptId) {}));
}

} // namespace
