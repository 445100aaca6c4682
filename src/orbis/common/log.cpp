/*
 * Holds log lines in memory until Flush gives them a file, all in one Sink behind one mutex. A
 * formatted entry passes through WriteFormatted and WriteLine to StoreLine, which puts it in the
 * ring outside debug mode, in the pending queue in debug mode before a successful Flush, and
 * straight into the file after it. InitFilter sets both the per-class levels and that mode, first
 * during static initialisation. AppendClosingLine bypasses the Sink altogether.
 */
#include "orbis/common/log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <fmt/format.h>

#include "host/error.h"
#include "host/file_open.h"
#include "orbis/common/debug.h"

namespace Common::Log {

namespace {

constexpr std::array<std::string_view, kClassCount + 1> kClassNames = {
#define ZEPH_LOG_CLASS_NAME(id, name) name,
    ZEPH_LOG_CLASSES(ZEPH_LOG_CLASS_NAME)
#undef ZEPH_LOG_CLASS_NAME
    "Count",
};

// The ring's live lines are the `count` slots from `oldest` on, wrapping at kRingLines. `pending`
// has no upper limit, and `direct_fd` stays -1 until a Flush in debug mode opens it.
struct Sink {
    std::mutex mutex;
    bool debug_mode = false;
    std::array<std::string, kRingLines> ring;
    u64 count = 0;
    u64 oldest = 0;
    u64 discarded = 0;
    std::deque<std::string> pending;
    int direct_fd = -1;
    std::string buffer;
};

// Built on first use, so static initialisers in other files can log before this file's own have
// run.
Sink& TheSink() {
    // Never destroyed: threads may log while the process ends.
    static Sink* sink = new Sink;
    return *sink;
}

// Caller holds the mutex.
void StoreLine(Sink& s, std::string_view line) {
    if (!s.debug_mode) {
        // A full ring gives up its oldest line. With oldest 0 and 4,096 lines held, oldest becomes
        // 1 and count 4,095, so the new line goes to slot (1 + 4,095) % 4,096 = 0, the place just
        // freed.
        if (s.count == kRingLines) {
            s.oldest = (s.oldest + 1) % kRingLines;
            ++s.discarded;
            s.count = kRingLines - 1;
        }
        s.ring[(s.oldest + s.count) % kRingLines].assign(line);
        ++s.count;
    } else if (s.direct_fd < 0) {
        s.pending.emplace_back(line);
    } else {
        // Line and newline are joined so that they leave in one write to the append descriptor.
        s.buffer.assign(line);
        s.buffer.push_back('\n');
        // A failed direct write loses the line; nothing better can be done from here.
        [[maybe_unused]] const ssize_t n = ::write(s.direct_fd, s.buffer.data(), s.buffer.size());
    }
}

// Names must match exactly in lower case: "Error" or "4" gives the fallback.
u8 ParseLevel(const char* text, u8 fallback) {
    static constexpr std::pair<std::string_view, u8> kNames[] = {
        {"trace", 0}, {"debug", 1}, {"info", 2}, {"warning", 3}, {"error", 4}, {"critical", 5}, {"off", 6},
    };
    if (text == nullptr) {
        return fallback;
    }
    for (const auto& [name, value] : kNames) {
        if (name == text) {
            return value;
        }
    }
    return fallback;
}

struct FilterInitialiser {
    FilterInitialiser() { InitFilter(Common::DebugLevel()); }
} g_filter_initialiser;

} // namespace

// Error until the static initialiser has run, so that early entries are not lost.
std::array<u8, kClassCount> g_filter = [] {
    // In C++20 this is a constant expression, so the table is filled before any run-time
    // initialiser. Code here that needs run time would execute after g_filter_initialiser, which
    // is defined above, and wipe out its levels.
    std::array<u8, kClassCount> f{};
    f.fill(4);
    return f;
}();

std::string_view ClassName(Class c) {
    const auto i = static_cast<std::size_t>(c);
    return i < kClassNames.size() ? kClassNames[i] : std::string_view{"Unknown"};
}

void InitFilter(u32 debug_level) {
    // Error normally; info with --debug; with --debug=2 also the debug lines, which is where the
    // per-call lines of the busiest calls (files, memory) are.
    u8 level = debug_level == 0 ? 4 : debug_level == 1 ? 2 : 1;
    // The environment variable counts only in debug mode; otherwise the level stays at error.
    if (debug_level > 0) {
        level = ParseLevel(std::getenv("ZEPH_LOG_LEVEL"), level);
    }
    // Enabled reads the table without a lock, so this must not run while other threads log.
    g_filter.fill(level);
    Sink& s = TheSink();
    std::lock_guard lock(s.mutex);
    s.debug_mode = debug_level > 0;
}

// For example, Kernel_Vmm at Error with "x" gives "Orbis Kernel.Vmm [4]: x".
std::string FormatLine(Class c, Level l, std::string_view message) {
    return fmt::format("Orbis {} [{}]: {}", ClassName(c), static_cast<unsigned>(l), message);
}

std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be taken for
        // control characters.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(ch);
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else {
            // A backslash already in the text is not doubled, so the result cannot be turned back
            // with certainty.
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

void WriteFormatted(Class c, Level l, std::string_view message) {
    const bool plain = std::none_of(message.begin(), message.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
    });
    WriteLine(plain ? FormatLine(c, l, message) : FormatLine(c, l, Escaped(message)));
}

void WriteLine(std::string_view line) {
    Sink& s = TheSink();
    std::lock_guard lock(s.mutex);
    StoreLine(s, line);
}

void TryWriteLine(std::string_view line) {
    Sink& s = TheSink();
    // The wait is bounded at roughly 50 ms because on a crash path the mutex's holder may never
    // release it.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (s.mutex.try_lock()) {
            StoreLine(s, line);
            s.mutex.unlock();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Flush(const std::filesystem::path& path) {
    Sink& s = TheSink();
    std::lock_guard lock(s.mutex);
    // In direct mode lines are already in the file and nothing is held back.
    if (s.direct_fd >= 0) {
        return;
    }
    // The log lives in a folder that came with the game: a link planted at its name is refused,
    // never written through.
    int error = 0;
    const int fd = Host::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0644, error);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        } else if (error == ELOOP) {
            throw std::runtime_error(Host::OpenFailureText("open", path, error));
        }
        throw std::runtime_error("Cannot write " + path.string());
    }
    // The discarded lines were older than those in the ring, so their count is written ahead of
    // them.
    if (s.discarded > 0) {
        std::fprintf(f, "Log ring discarded %llu older messages\n", static_cast<unsigned long long>(s.discarded));
    }
    for (const std::string& line : s.pending) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
    }
    for (u64 i = 0; i < s.count; ++i) {
        const std::string& line = s.ring[(s.oldest + i) % kRingLines];
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
    }
    const bool failed = std::fflush(f) != 0 || std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        throw std::runtime_error("Cannot flush " + path.string());
    }
    // Cleared only after the flush succeeded: an earlier throw keeps the lines for another Flush,
    // which may repeat some that had reached the file.
    s.count = 0;
    s.oldest = 0;
    s.discarded = 0;
    s.pending.clear();
    if (s.debug_mode) {
        // fclose took the first descriptor with it, so the file is opened again for StoreLine. If
        // that fails, direct_fd stays negative and new lines queue in `pending`.
        s.direct_fd = Host::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0644, error);
        if (s.direct_fd < 0) {
            throw std::runtime_error(Host::OpenFailureText("open " + path.string(), path, error));
        }
    }
}

bool AppendClosingLine(const std::filesystem::path& path, std::string_view what, std::string_view why) {
    const std::string line = fmt::format("{} (closing): {}\n", what, why);
    int error = 0;
    const int fd = Host::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0644, error);
    if (fd < 0) {
        return false;
    }
    // A short write counts as failure, since the end of the line is missing.
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
}

void ResetForTest(u32 debug_level) {
    // Must come before the lock below: InitFilter takes the same mutex, which is not recursive.
    InitFilter(debug_level);
    Sink& s = TheSink();
    std::lock_guard lock(s.mutex);
    s.count = 0;
    s.oldest = 0;
    s.discarded = 0;
    s.pending.clear();
    // Without the descriptor, debug mode goes back to queueing lines until the next Flush.
    if (s.direct_fd >= 0) {
        ::close(s.direct_fd);
        s.direct_fd = -1;
    }
}

} // namespace Common::Log
