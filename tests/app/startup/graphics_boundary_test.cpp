/*
 * Checks that a call to a graphics function ends the process with exit code 2 and leaves a line in
 * the log, while other names return normally. The fatal calls run in child processes, once on the
 * hook directly and once through an unresolved-import stub.
 */
#include <gtest/gtest.h>

#include "app/startup/graphics_boundary.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/unresolved_stub.h"
#include "support/temp_dir.h"

namespace {

using StubFn = u64 (*)(u64, u64);

TEST(GraphicsBoundaryDeathTest, GraphicsCallEndsWithCodeTwo) {
    Core::SetStubBoundaryHook(&Zeph::GraphicsBoundaryHook);
    // Other names pass through.
    Zeph::GraphicsBoundaryHook("scePadRead", "xxxxxxxxxxx", 1);
    TestSupport::TempDir user;
    EXPECT_EXIT(
        {
            Zeph::SetBoundaryLogPath(user.path() / "zeph.log");
            Zeph::GraphicsBoundaryHook("sceGnmSetVsShader", "gAhCn6UiU4Y", 0x1234);
        },
        testing::ExitedWithCode(2), "");
    // The child set the log path and wrote the file, so the parent can see the result just through
    // the disk.
    EXPECT_NE(TestSupport::TempDir::Read(user.path() / "zeph.log")
                  .find("RUNTIME_GRAPHICS_BOUNDARY sceGnmSetVsShader [gAhCn6UiU4Y] caller=0x1234\n"),
              std::string::npos);
    EXPECT_EXIT(reinterpret_cast<StubFn>(Core::GetUnresolvedStub(Core::Loader::ComputeNid("sceVideoOutOpen")))(0, 0),
                testing::ExitedWithCode(2), "");
    // Removes the hook so that it does not stay installed for later tests.
    Core::SetStubBoundaryHook(nullptr);
}

TEST(GraphicsBoundary, LineFormat) {
    EXPECT_EQ(Zeph::FormatBoundaryLine("sceVideoOutOpen", "Up36PTk687E", 0x401234),
              "RUNTIME_GRAPHICS_BOUNDARY sceVideoOutOpen [Up36PTk687E] caller=0x401234");
}

} // namespace
