/*
 * Resets the log when built, then flushes it to a file in its own temporary folder and splits the
 * text read back into lines.
 */
#pragma once
// Captures the raw lines the code under test writes to the log.
#include <string>
#include <vector>

#include "orbis/common/log.h"
#include "support/temp_dir.h"

namespace SettingsTest {

class LogCapture {
public:
    LogCapture() { Common::Log::ResetForTest(0); }
    std::vector<std::string> Take() {
        const auto file = dir_.path() / "zeph.log";
        std::filesystem::remove(file);
        Common::Log::Flush(file);
        const std::string text = TestSupport::TempDir::Read(file);
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            // Without a final line feed, end is npos and substr stops at the end of the text by
            // itself.
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

private:
    TestSupport::TempDir dir_;
};

} // namespace SettingsTest
