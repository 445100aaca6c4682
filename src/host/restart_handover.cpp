/*
 * Carries a restart from one process to the next over inheritable descriptors, and starts child
 * processes. The restarting process makes a pidfd of itself and two eventfds, spawns the
 * replacement with them and polls for its readiness; the replacement polls the pidfd and the
 * cancel eventfd and writes to the ready one. Both spawn functions prepare their descriptor
 * actions and then go through one helper that starts the program and opens its pidfd. Errors
 * travel in errno, so cleanup code saves it before closing anything and restores it afterwards.
 */
#include "host/restart_handover.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/file_ops.h"
#include "host/stop_signals.h"

extern char** environ;

namespace Host {

bool SignalHandoverReady(int ready_fd) {
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(ready_fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof(one))) {
        return true;
    }
    // A short write leaves errno unset, so EIO gives the caller a defined reason.
    if (n >= 0) {
        errno = EIO;
    }
    return false;
}

HandoverOutcome WaitForCancelOrExit(int cancel_fd, int process_fd) {
    pollfd fds[2] = {{cancel_fd, POLLIN, 0}, {process_fd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return HandoverOutcome::Failed;
        }
        if (fds[0].revents & POLLIN) {
            return HandoverOutcome::Cancelled;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            return HandoverOutcome::PreviousEnded;
        }
        // poll reports a bad descriptor number in revents instead of failing. Without this test
        // the loop would spin, as each poll would return at once.
        if ((fds[0].revents | fds[1].revents) & POLLNVAL) {
            errno = EBADF;
            return HandoverOutcome::Failed;
        }
        // A hung-up descriptor stays ready for ever and would wake each later poll immediately.
        // poll skips entries with a negative number and reports no events for them, so only the
        // process is waited for from then on.
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            // A cancel pipe whose writer is gone without cancelling: the process descriptor tells.
            fds[0].fd = -1;
        }
    }
}

bool MakeHandoverDescriptors(HandoverDescriptors& out) {
    // All three start at -1, so the cleanup below can tell descriptors that were made from those
    // that were not.
    out = {};
    out.process = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (out.process >= 0) {
        // A pidfd is opened close-on-exec already; it is handed over explicitly.
        out.cancel = ::eventfd(0, EFD_CLOEXEC);
    }
    if (out.cancel >= 0) {
        out.ready = ::eventfd(0, EFD_CLOEXEC);
    }
    // Each step runs only if the one before it succeeded, so this single test catches a failure of
    // any of the three.
    if (out.ready < 0) {
        const int error = errno;
        CloseHandoverDescriptors(out);
        errno = error;
        return false;
    }
    return true;
}

void CloseHandoverDescriptors(HandoverDescriptors& fds) {
    CloseDescriptor(fds.process);
    CloseDescriptor(fds.cancel);
    CloseDescriptor(fds.ready);
    // Back to -1, so a second call closes nothing that has since reused the numbers.
    fds = {};
}

// Cancelling is the same eight-byte write as signalling readiness; only the eventfd differs.
bool CancelHandover(int cancel_fd) { return SignalHandoverReady(cancel_fd); }

ReadyOutcome WaitForReady(int ready_fd, int child_fd, int timeout_ms) {
    pollfd fds[2] = {{ready_fd, POLLIN, 0}, {child_fd, POLLIN, 0}};
    int left = timeout_ms;
    for (;;) {
        struct timespec start {};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        const int n = ::poll(fds, 2, left);
        if (n < 0 && errno == EINTR) {
            struct timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // An interrupted wait resumes with the time that is left. From 10.9 s to 11.1 s this
            // takes off 1000 - 800 = 200 ms; the nanosecond part may be negative.
            left -= static_cast<int>((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
            // poll takes a negative timeout as no limit, so an overrun must become 0.
            if (left < 0) {
                left = 0;
            }
            continue;
        }
        if (n < 0) {
            return ReadyOutcome::Failed;
        }
        if (n == 0) {
            return ReadyOutcome::TimedOut;
        }
        // Ready wins over an end seen in the same wake-up: the replacement did get ready.
        if (fds[0].revents & POLLIN) {
            return ReadyOutcome::Ready;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            return ReadyOutcome::ChildEnded;
        }
        // Reached when poll woke for something else, such as POLLNVAL on a closed descriptor.
        return ReadyOutcome::Failed;
    }
}

namespace {

// posix_spawn of `program` with `actions`; returns a close-on-exec pidfd of the child, or -1 with
// errno.
int SpawnWithActions(const std::filesystem::path& program, const std::vector<std::string>& args,
                     posix_spawn_file_actions_t& actions, pid_t* pid_out) {
    if (FileOps::InjectedFailure("spawn")) {
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        // The pointers borrow the strings in args, which must stay unchanged until posix_spawn
        // returns.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    UnblockSignalsInChild(attributes);
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        // posix_spawn returns its error number instead of setting errno.
        errno = result;
        return -1;
    }
    // Stored before the pidfd is opened: if that step fails, the child is running all the same and
    // the caller needs its pid to collect it.
    if (pid_out) {
        *pid_out = pid;
    }
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

int SpawnProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 std::span<const int> inherited, pid_t* pid_out) {
    const int count = static_cast<int>(inherited.size());
    // Copies above every target number, so that placing one never overwrites another.
    std::vector<int> copies;
    for (const int fd : inherited) {
        // With inherited {7, 3} the copies land on 5 or higher, then go to 3 and 4. Placing 7 on 3
        // directly would destroy the original 3 before it was copied to 4.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + count);
        if (copy < 0) {
            const int error = errno;
            for (const int c : copies) {
                ::close(c);
            }
            errno = error;
            return -1;
        }
        copies.push_back(copy);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < count; ++i) {
        // dup2 onto another number clears close-on-exec on the target only.
        posix_spawn_file_actions_adddup2(&actions, copies[static_cast<std::size_t>(i)], 3 + i);
    }
    // File actions run in the order they were added, so the copies have reached their targets
    // before this closes them and everything else above.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3 + count);
    const int pidfd = SpawnWithActions(program, args, actions, pid_out);
    const int error = errno;
    posix_spawn_file_actions_destroy(&actions);
    for (const int c : copies) {
        ::close(c);
    }
    errno = error;
    return pidfd;
}

bool SpawnWithPipes(const std::filesystem::path& program, const std::vector<std::string>& args, PipedChild& out) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        return false;
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(input[0]);
        ::close(input[1]);
        errno = error;
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // Drops the child's view of all four pipe ends once two of them have become its standard input
    // and output.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int pidfd = SpawnWithActions(program, args, actions, &pid);
    const int error = errno;
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are its own now; keeping them would hide its end from our reads.
    ::close(input[0]);
    ::close(output[1]);
    if (pidfd < 0) {
        if (pid > 0) {
            ::waitpid(pid, nullptr, 0);
        }
        ::close(input[1]);
        ::close(output[0]);
        errno = error;
        return false;
    }
    // Written only on success, so a failed call leaves the caller's struct as it was.
    out.input = input[1];
    out.output = output[0];
    out.process = pidfd;
    out.pid = pid;
    return true;
}

void ReapChild(int child_fd, pid_t pid, int timeout_ms) {
    pollfd p{child_fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // A pidfd turns readable when its process ends, so the wait can collect the child without
    // blocking. After a timeout the child is left uncollected.
    if (n == 1 && pid > 0) {
        ::waitpid(pid, nullptr, WNOHANG);
    }
    CloseDescriptor(child_fd);
}

void CloseDescriptor(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace Host
