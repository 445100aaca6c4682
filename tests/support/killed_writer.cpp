#include "support/killed_writer.h"

#include <csignal>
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
    const auto size_of = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(file, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    u64 id = 0;
    for (u32 n = 0; n < acks && ::read(fds[0], &id, sizeof(id)) == sizeof(id); ++n) {
        out.acked = true;
        out.last = id;
    }
    if (tear) {
        const auto before = size_of();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (size_of() <= before && std::chrono::steady_clock::now() < deadline) {
        }
    } else {
        // Spin rather than sleep: the moment should fall anywhere in the writer's work.
        const auto at = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < at) {
        }
    }
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &id, sizeof(id)) == sizeof(id)) {
        out.acked = true;
        out.last = id;
    }
    ::close(fds[0]);
    int status = 0;
    out.killed = ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
    return out;
}

} // namespace TestSupport
