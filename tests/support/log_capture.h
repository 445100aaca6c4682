#pragma once
// Captures the log lines written during a test: every class from `level` up (raw lines always),
// read back through the ring and a flush. The log is reset when the capture ends.
#include <functional>
#include <string>
#include <vector>

#include "orbis/common/log.h"
#include "support/temp_dir.h"

namespace TestSupport {

class LogCapture {
public:
    explicit LogCapture(Common::Log::Level level = Common::Log::Level::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written since the capture began or since the last call.
    std::string Take();
    // The same, one entry per line.
    std::vector<std::string> TakeLines();
    bool Contains(const std::string& text) { return Take().find(text) != std::string::npos; }

private:
    void Restart();

    Common::Log::Level level_;
    TempDir dir_;
    int flushes_ = 0;
};

// The log lines `body` writes at `level` and above.
std::string CaptureLog(const std::function<void()>& body, Common::Log::Level level = Common::Log::Level::Info);

} // namespace TestSupport
