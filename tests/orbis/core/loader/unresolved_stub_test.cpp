#include <regex>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/unresolved_stub.h"

namespace {

using StubFn = u64 (*)(u64, u64);

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(UnresolvedStub, ReturnsZeroAndLogsFirstCallOnly) {
    TestSupport::LogCapture log(Common::Log::Level::Error);
    const std::string known = Core::Loader::ComputeNid("sceGnmSubmitCommandBuffers");
    const u64 stub = Core::GetUnresolvedStub(known);
    EXPECT_EQ(Core::GetUnresolvedStub(known), stub); // shared by every import of the NID
    const auto fn = reinterpret_cast<StubFn>(stub);
    EXPECT_EQ(fn(0xFFFFFFFFFFFFFFFF, 7), 0u);
    EXPECT_EQ(fn(1, 2), 0u);
    const std::string text = log.Take();
    // The expected text stops at 0x because the caller's address that follows depends on where the
    // test is loaded.
    EXPECT_EQ(Count(text, "Orbis Core [4]: Stub: sceGnmSubmitCommandBuffers (nid: zwY0YV91TTI) called, "
                          "returning zero to 0x"),
              1u)
        << text;

    const u64 unknown = Core::GetUnresolvedStub("zzzzzzzzzzz");
    EXPECT_NE(unknown, stub);
    // One stub per NID text, so repeated linking passes do not grow the table.
    EXPECT_EQ(Core::GetUnresolvedStub("zzzzzzzzzzz"), unknown);
    EXPECT_EQ(reinterpret_cast<StubFn>(unknown)(3, 4), 0u);
    EXPECT_EQ(reinterpret_cast<StubFn>(unknown)(3, 4), 0u);
    const std::string second = log.Take();
    EXPECT_EQ(Count(second, "Orbis Core [4]: Stub: Unknown (nid: zzzzzzzzzzz) called, returning zero to 0x"), 1u)
        << second;
}

TEST(UnresolvedStub, TraceLevelLogsEveryCall) {
    TestSupport::LogCapture log(Common::Log::Level::Trace);
    const auto fn = reinterpret_cast<StubFn>(Core::GetUnresolvedStub("traceNID000"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fn(0, 0), 0u);
    }
    // At Trace level the limit to the first call is lifted, so three calls give three lines.
    EXPECT_EQ(Count(log.Take(), "Stub: Unknown (nid: traceNID000)"), 3u);
}

std::vector<std::string> g_hook_calls;
// Kept at file scope, like the list above, so that the hook can be a lambda without captures.
u64 g_hook_caller = 0;

TEST(UnresolvedStub, BoundaryHookRunsOnEveryCallWithCaller) {
    TestSupport::LogCapture log(Common::Log::Level::Error);
    g_hook_calls.clear();
    g_hook_caller = 0;
    Core::SetStubBoundaryHook([](std::string_view name, std::string_view nid, u64 caller) {
        // Copied into owned strings, because the views need not outlive the call.
        g_hook_calls.push_back(std::string(name) + "/" + std::string(nid));
        // The two calls return to different addresses, and at Error level just the first is
        // logged, so the first caller is the one to compare with the log.
        if (g_hook_calls.size() == 1) {
            g_hook_caller = caller; // the logged call
        }
    });
    // This NID is not called by the tests above; an earlier call would have used up the one logged
    // line this test looks for.
    const auto fn = reinterpret_cast<StubFn>(Core::GetUnresolvedStub(Core::Loader::ComputeNid("sceVideoOutSubmitFlip")));
    fn(0, 0);
    fn(0, 0);
    // The hook is shared by all stubs, so it is removed here before other tests call theirs.
    Core::SetStubBoundaryHook(nullptr);
    EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"sceVideoOutSubmitFlip/U46NwOiJpys",
                                                      "sceVideoOutSubmitFlip/U46NwOiJpys"}));
    // The caller is the return address inside this test, and the log names it too.
    const std::string text = log.Take();
    EXPECT_NE(text.find(fmt::format("returning zero to {:#x}", g_hook_caller)), std::string::npos)
        << text << " caller " << g_hook_caller;
}

TEST(UnresolvedStub, StubsStayValidWhileManyAreAdded) {
    std::vector<u64> stubs;
    // All stubs are created before the first is called. If growing the table moved or reused their
    // code, the early addresses would fail below.
    for (int i = 0; i < 1500; ++i) {
        stubs.push_back(Core::GetUnresolvedStub(fmt::format("many{:07}", i)));
    }
    // Each of the 1500 stubs is on its first call, which would otherwise write a line.
    TestSupport::LogCapture log(Common::Log::Level::Off);
    for (u64 s : stubs) {
        ASSERT_EQ(reinterpret_cast<StubFn>(s)(0, 0), 0u);
    }
    EXPECT_EQ(Core::GetUnresolvedStub("many0000000"), stubs[0]);
}

} // namespace
