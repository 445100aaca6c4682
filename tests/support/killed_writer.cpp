/*
 * Forks a child that sends record ids down a pipe while the parent counts them, picks the moment
 * of the kill, drains the pipe and reaps the child. The second function runs that cycle in a loop
 * over one file and lets the caller's check judge the bytes left on disk. A failed pipe or fork
 * returns the default result, whose `killed` is false, so callers must test that before using
 * `last`.
 */
#include "support/killed_writer.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

KilledWriter RunAndKillWriter(const std::function<void(int ack_fd)>& writer, const std::filesystem::path& file,
                              u32 acks, bool tear, std::chrono::microseconds delay) {
    KilledWriter out;
    int fds[2];
    if (::pipe(fds) != 0) {
        return out;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return out;
    }
    if (pid == 0) {
        ::close(fds[0]);
        writer(fds[1]);
        _exit(1); // a writer that returns ends by itself, which the caller reports
    }
    ::close(fds[1]);
    // A missing file counts as size 0, so its first bytes are seen as growth.
    const auto size_of = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(file, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    u64 id = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // instead of blocking forever.
    for (u32 n = 0; n < acks && ::read(fds[0], &id, sizeof(id)) == sizeof(id); ++n) {
        out.acked = true;
        out.last = id;
    }
    if (tear) {
        const auto before = size_of();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The deadline keeps a file that never grows from hanging the test; the child is killed
        // then as well.
        while (size_of() <= before && std::chrono::steady_clock::now() < deadline) {
        }
    } else {
        // Spin rather than sleep: the moment should fall anywhere in the writer's work.
        const auto at = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < at) {
        }
    }
    ::kill(pid, SIGKILL);
    // The child's death closes the last write end, which ends this loop once the buffered ids are
    // read.
    while (::read(fds[0], &id, sizeof(id)) == sizeof(id)) {
        out.acked = true;
        out.last = id;
    }
    ::close(fds[0]);
    int status = 0;
    out.killed = ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
    return out;
}

std::string KilledRewritesLeaveAWholeFile(const std::filesystem::path& file, u32 seed,
                                          const std::function<bool(u64 id)>& write,
                                          const std::function<bool(const std::vector<u8>& bytes, u64 id)>& whole) {
    const auto writer = [&](int ack_fd) {
        for (u64 id = 0;; ++id) {
            if (!write(id) || ::write(ack_fd, &id, sizeof(id)) != sizeof(id)) {
                // `_exit` skips the exit handlers and static destructors inherited from the
                // parent. The exit leaves `killed` false, so the round is reported as failed.
                _exit(3);
            }
        }
    };
    std::mt19937 rng(seed);
    for (int round = 0; round < 30; ++round) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        // Asks for 1 to 20 acknowledgements, then a delay of 0 to 2999 microseconds.
        const KilledWriter outcome = RunAndKillWriter(writer, file, static_cast<u32>(rng() % 20) + 1, false,
                                                      std::chrono::microseconds(rng() % 3000));
        const std::string at = "round " + std::to_string(round) + ": ";
        if (!outcome.killed || !outcome.acked) {
            return at + "the writer was not killed after an acknowledged record";
        }
        std::ifstream in(file, std::ios::binary);
        const std::vector<u8> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The kill can land between a finished write and its acknowledgement: with 7 as the last
        // id, the file may rightly hold 7 or 8.
        if (!whole(bytes, outcome.last) && !whole(bytes, outcome.last + 1)) {
            return at + std::to_string(bytes.size()) + " bytes after record " + std::to_string(outcome.last);
        }
    }
    return {};
}

} // namespace TestSupport
