#include "host/restart_handover.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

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
        if ((fds[0].revents | fds[1].revents) & POLLNVAL) {
            errno = EBADF;
            return HandoverOutcome::Failed;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            // A cancel pipe whose writer is gone without cancelling: the process descriptor tells.
            fds[0].fd = -1;
        }
    }
}

void CloseDescriptor(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace Host
