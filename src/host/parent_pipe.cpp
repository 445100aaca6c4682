#include "host/parent_pipe.h"

#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Host {

bool WriteStandardOutputByte(char byte) {
    ssize_t n;
    do {
        n = ::write(STDOUT_FILENO, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

void WaitWhileStandardInputPipeOpen() {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return;
    }
    char sink[256];
    for (;;) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fd.revents & (POLLERR | POLLNVAL)) {
            return;
        }
        if (fd.revents & (POLLIN | POLLHUP)) {
            // The parent writes nothing; whatever arrives is dropped, and end of file means it closed.
            const ssize_t n = ::read(STDIN_FILENO, sink, sizeof(sink));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                return;
            }
        }
    }
}

} // namespace Host
