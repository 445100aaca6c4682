#pragma once
// Captures log lines written during a test: every class at trace level, read back from the ring.
#include <string>

#include "orbis/common/log.h"
#include "support/temp_dir.h"

namespace LoaderTest {

class LogCapture {
public:
    explicit LogCapture(Common::Log::Level level = Common::Log::Level::Trace) : level_(static_cast<u8>(level)) {
        Common::Log::ResetForTest(0);
        Common::Log::g_filter.fill(static_cast<u8>(level));
    }
    ~LogCapture() { Common::Log::ResetForTest(0); }
    // Everything written since the capture began (or since the last call).
    std::string Take() {
        const auto file = dir_.path() / ("log" + std::to_string(n_++) + ".txt");
        Common::Log::Flush(file);
        std::string text = TestSupport::TempDir::Read(file);
        Common::Log::ResetForTest(0);
        Common::Log::g_filter.fill(level_);
        return text;
    }
    bool Contains(const std::string& line) { return Take().find(line) != std::string::npos; }

private:
    u8 level_;
    TestSupport::TempDir dir_;
    int n_ = 0;
};

} // namespace LoaderTest
