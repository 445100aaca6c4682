/*
 * Empties the log and sets its filter, then reads the text back by flushing to a numbered file in
 * a temporary folder. Each take restarts the capture, so text is handed out once and `Contains`
 * uses it up too.
 */
#include "support/log_capture.h"

namespace TestSupport {

LogCapture::LogCapture(Common::Log::Level level) : level_(level) { Restart(); }

LogCapture::~LogCapture() { Common::Log::ResetForTest(0); }

void LogCapture::Restart() {
    Common::Log::ResetForTest(0);
    Common::Log::g_filter.fill(static_cast<u8>(level_));
}

std::string LogCapture::Take() {
    const auto file = dir_.path() / ("log" + std::to_string(flushes_++) + ".txt");
    Common::Log::Flush(file);
    std::string text = TempDir::Read(file);
    Restart();
    return text;
}

std::vector<std::string> LogCapture::TakeLines() {
    const std::string text = Take();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Without a final newline `end` is npos and substr stops at the end of the text. "a\n\nb"
        // gives "a", "" and "b".
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string CaptureLog(const std::function<void()>& body, Common::Log::Level level) {
    LogCapture log(level);
    body();
    return log.Take();
}

} // namespace TestSupport
