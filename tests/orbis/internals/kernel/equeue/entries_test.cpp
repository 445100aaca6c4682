/*
 * Looks up the event-queue calls by library and NID, as a game's imports would be, and runs them
 * through the addresses found. The kernel calls go through create, add, trigger, wait and delete
 * on one queue; kqueue and kevent then do the same work in a single call.
 */
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/kernel/equeue/equeue_bodies.h"
#include "equeue_fixture.h"

namespace EqueueTest {
namespace {

// The game's road: the event-queue calls found by NID under libkernel and libScePosix.
TEST_F(Equeue, CallsThroughTheirEntries) {
    Core::Loader::SymbolsResolver resolver;
    // The same table is registered under both names, so which call belongs to which library is
    // decided by the table's own entries.
    for (const char* library : {"libkernel", "libScePosix"}) {
        Core::RegisterHleTableLibrary(&resolver, library, {EqueueHleBodies()});
    }
    const auto entry = [&](const char* library, const char* name) {
        Core::Loader::SymbolRecord key;
        key.nid = Core::Loader::NidOfSymbolName(name);
        key.library = library;
        key.module = "libkernel";
        const auto found = resolver.FindSymbolForTest(key);
        EXPECT_TRUE(found) << library << " " << name;
        // A missing entry becomes 0 and, after the cast, a null pointer, which the combined
        // assertion below stops before it is called.
        return found ? found->address : 0;
    };
    const auto create = reinterpret_cast<decltype(&sceKernelCreateEqueue)>(entry("libkernel", "sceKernelCreateEqueue"));
    const auto add = reinterpret_cast<decltype(&sceKernelAddUserEvent)>(entry("libkernel", "sceKernelAddUserEvent"));
    const auto trigger = reinterpret_cast<decltype(&sceKernelTriggerUserEvent)>(entry("libkernel", "sceKernelTriggerUserEvent"));
    const auto wait = reinterpret_cast<decltype(&sceKernelWaitEqueue)>(entry("libkernel", "sceKernelWaitEqueue"));
    const auto get_udata = reinterpret_cast<decltype(&sceKernelGetEventUserData)>(entry("libkernel", "sceKernelGetEventUserData"));
    const auto del = reinterpret_cast<decltype(&sceKernelDeleteEqueue)>(entry("libkernel", "sceKernelDeleteEqueue"));
    const auto kqueue = reinterpret_cast<decltype(&posix_kqueue)>(entry("libScePosix", "kqueue"));
    const auto kevent = reinterpret_cast<decltype(&posix_kevent)>(entry("libScePosix", "kevent"));
    ASSERT_TRUE(create && add && trigger && wait && get_udata && del && kqueue && kevent);
    // kqueue and kevent are libScePosix names only.
    Core::Loader::SymbolRecord key;
    key.nid = Core::Loader::NidOfSymbolName("kqueue");
    key.library = "libkernel";
    key.module = "libkernel";
    EXPECT_FALSE(resolver.FindSymbolForTest(key));

    SceKernelEqueue eq = -1;
    ASSERT_EQ(create(&eq, "entries"), 0);
    ASSERT_EQ(add(eq, 5), 0);
    // The value passed to the trigger comes back as the event's user data, replacing what the add
    // left there.
    ASSERT_EQ(trigger(eq, 5, 0x55), 0);
    OrbisKernelEvent ev{};
    s32 count = 0;
    ASSERT_EQ(wait(eq, &ev, 1, &count, nullptr), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(get_udata(&ev), 0x55u);
    EXPECT_EQ(del(eq), 0);

    const s32 kq = kqueue();
    // One change both adds the event and triggers it, so the same kevent call can already return
    // it, even with a zero timeout. The result 1 is the number of events returned.
    const OrbisKernelEvent change{1, kFilterUser, kEvAdd, kNoteTrigger, 0, 0x11};
    const OrbisKernelTimespec zero{0, 0};
    EXPECT_EQ(kevent(kq, &change, 1, &ev, 1, &zero), 1);
    EXPECT_EQ(ev.udata, 0x11u);
}

} // namespace
} // namespace EqueueTest
