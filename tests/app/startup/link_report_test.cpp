/*
 * Feeds a hand-made list of pending imports to the link report and checks the graphics count, the
 * order of the lines and their exact text.
 */
#include <gtest/gtest.h>

#include "app/startup/link_report.h"

namespace {

TEST(LinkReport, CountsOnlyTheTwoGraphicsLibraries) {
    const Zeph::PendingImportView pending[] = {
        {"sceVideoOutOpen", "Zfm+y4ZuXk4", "libSceVideoOut", "libSceVideoOut"},
        {"sceGnmSubmitCommandBuffers", "zwY0YV91TTI", "libSceGnmDriver", "libSceGnmDriver"},
        {"sceVideoOutExtra", "x", "libSceVideoOutExt", "libSceVideoOut"}, // only begins the same way
        {"sceGnmDebug", "y", "libSceGnmDriverForNeoMode", "libSceGnmDriver"},
        {"printf", "hcuQgD53UxM", "libc", "libc"},
    };
    // The library name has to match as a whole: the third row has the module libSceVideoOut but
    // another library, and is not counted.
    EXPECT_EQ(Zeph::CountGraphicsImports(pending), 2u);
    const auto lines = Zeph::LinkReport(123, pending, -1);
    // One summary line plus one for each of the five imports. Graphics imports come first, so the
    // first fallback is at index 3.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Registered Orbis symbols: 123; pending graphics imports: 2; upstream runtime fallbacks: 3; "
                        "Windows TCB slot: -1");
    EXPECT_EQ(lines[1], "PENDING_GRAPHICS sceVideoOutOpen [Zfm+y4ZuXk4] library=libSceVideoOut module=libSceVideoOut");
    EXPECT_EQ(lines[3], "UPSTREAM_FALLBACK sceVideoOutExtra [x] library=libSceVideoOutExt module=libSceVideoOut");
    EXPECT_EQ(Zeph::MappedModuleLine("eboot.bin", 0x400000, 0x1234), "Mapped eboot.bin base=0x400000 entry=0x401234");
}

} // namespace
