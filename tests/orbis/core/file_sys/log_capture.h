#pragma once
// Collects the log lines written between construction and Take().
#include <string>

#include "orbis/common/log.h"
#include "support/temp_dir.h"

namespace FsTest {

class LogCapture {
public:
    LogCapture() {
        Common::Log::ResetForTest(0);
        Common::Log::g_filter.fill(0); // every level
    }
    ~LogCapture() { Common::Log::ResetForTest(0); }
    std::string Take() {
        const auto file = dir_.path() / "zeph.log";
        Common::Log::Flush(file);
        std::string text = TestSupport::TempDir::Read(file);
        std::filesystem::remove(file);
        return text;
    }

private:
    TestSupport::TempDir dir_;
};

} // namespace FsTest
