// Hardware faults of compiled guest code on a guest thread reach the handler the guest installed,
// through sigaction or the platform's exception-handler call, with the platform's signal numbers,
// codes and context; the handler's register changes say where the code goes on.
#include <gtest/gtest.h>

#include "orbis/internals/kernel/threads/pthread.h"
#include "signals_env.h"

namespace {

using SignalsTest::Guest;
using SignalsTest::RunOnGuestThread;

struct FaultCase {
    const char* what;
    int which;
    s32 sig;
    s32 code;
};
const FaultCase kFaults[] = {
    {"ud2", 0, 4, 1},
    {"division by zero", 1, 8, 2},
    {"int3", 2, 5, 1},
    {"unmapped load", 3, 11, 1},
};

class GuestFaults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Guest().error.empty()) << Guest().error; }
};

TEST_F(GuestFaults, SigactionHandlersSeeTheSignalCodeAndContextAndResume) {
    const auto& g = Guest();
    auto* install = g.Fn<int(int, int)>("install");
    auto* uninstall = g.Fn<int(int, int)>("uninstall");
    auto* run = g.Fn<long(int, u64*)>("run_fault");
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(install(c.sig, 0), 0);
        RunOnGuestThread([&] {
            const int calls = g.Var<volatile int>("calls");
            u64 fault_at = 0;
            EXPECT_EQ(run(c.which, &fault_at), 0x5a);
            EXPECT_EQ(g.Var<volatile int>("calls"), calls + 1);
            EXPECT_EQ(g.Var<volatile int>("seen_sig"), c.sig);
            EXPECT_EQ(g.Var<volatile int>("seen_code"), c.code);
            // The address is the faulting instruction; the context holds the interrupted registers.
            EXPECT_EQ(g.Var<volatile u64>("seen_addr"), fault_at);
            // A breakpoint has been executed when it is reported.
            EXPECT_EQ(g.Var<volatile u64>("seen_rip"), c.which == 2 ? fault_at + 1 : fault_at);
            if (c.which == 3) {
                EXPECT_EQ(g.Var<volatile u64>("seen_rdi"), 0x10u);
            }
            EXPECT_NE(g.Var<volatile u64>("seen_rsp"), 0u);
            // On the faulting thread, and the signal blocked only while its handler ran.
            Libraries::Kernel::Pthread* self = Libraries::Kernel::CurrentThread();
            EXPECT_EQ(g.Var<void* volatile>("seen_thread"), static_cast<void*>(self));
            EXPECT_EQ(self->signal_mask[0], 0u);
        });
        EXPECT_EQ(uninstall(c.sig, 0), 0);
    }
}

TEST_F(GuestFaults, TheHandlersStackPointerIsKeptAndItsFlagsAreNot) {
    const auto& g = Guest();
    ASSERT_EQ(g.Fn<int(int)>("install_stack_handler")(4), 0);
    const int calls = g.Var<volatile int>("calls");
    RunOnGuestThread([&] {
        // Returns through the stack pointer the handler gave; the direction flag stays clear.
        EXPECT_EQ(g.Fn<long()>("fault_stack")(), 0);
    });
    EXPECT_EQ(g.Var<volatile int>("calls"), calls + 1);
    EXPECT_EQ(g.Fn<int(int, int)>("uninstall")(4, 0), 0);
}

TEST_F(GuestFaults, AFaultInsideAHandlerReachesItsOwnHandler) {
    const auto& g = Guest();
    ASSERT_EQ(g.Fn<int(int, int)>("install")(11, 0), 0);
    ASSERT_EQ(g.Fn<int(int)>("install_nesting")(8), 0);
    RunOnGuestThread([&] {
        u64 fault_at = 0;
        // The division faults, its handler makes an unmapped load, that handler resumes it.
        EXPECT_EQ(g.Fn<long(int, u64*)>("run_fault")(1, &fault_at), 0x77);
        EXPECT_EQ(g.Var<long>("nested_result"), 0x5a);
        EXPECT_EQ(g.Var<volatile int>("seen_sig"), 11);
    });
    EXPECT_EQ(g.Fn<int(int, int)>("uninstall")(11, 0), 0);
    EXPECT_EQ(g.Fn<int(int, int)>("uninstall")(8, 0), 0);
}

TEST_F(GuestFaults, ExceptionHandlersGetTheSignalAndTheContext) {
    const auto& g = Guest();
    auto* install = g.Fn<int(int, int)>("install");
    auto* uninstall = g.Fn<int(int, int)>("uninstall");
    auto* run = g.Fn<long(int, u64*)>("run_fault");
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.what);
        if (c.sig == 5) {
            // No exception handlers for breakpoints.
            EXPECT_EQ(static_cast<u32>(install(c.sig, 1)), 0x80020016u);
            continue;
        }
        ASSERT_EQ(install(c.sig, 1), 0);
        EXPECT_EQ(static_cast<u32>(install(c.sig, 1)), 0x80020023u);
        RunOnGuestThread([&] {
            u64 fault_at = 0;
            EXPECT_EQ(run(c.which, &fault_at), 0x5a);
            EXPECT_EQ(g.Var<volatile int>("seen_sig"), c.sig);
            EXPECT_EQ(g.Var<volatile int>("seen_code"), -1);
            EXPECT_EQ(g.Var<volatile u64>("seen_rip"), fault_at);
        });
        EXPECT_EQ(uninstall(c.sig, 1), 0);
        EXPECT_EQ(uninstall(c.sig, 1), 0);
    }
}

} // namespace
