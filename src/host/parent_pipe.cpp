/*
 * Lets a child process answer its parent with one byte and notice when the parent goes away, using
 * the end of file on standard input as the signal.
 */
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

bool StandardInputPipeOpen(int timeout_ms) {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return false;
    }
    char sink[256];
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&fd, 1, timeout_ms);
    if (n < 0) {
        // An interrupted wait says nothing about the parent, so it counts as open; the caller may
        // get true before the timeout is up.
        return errno == EINTR;
    }
    if (n == 0) {
        return true;
    }
    if (fd.revents & (POLLERR | POLLNVAL)) {
        return false;
    }
    // The parent writes nothing; whatever arrives is dropped, and end of file means it closed.
    const ssize_t got = ::read(STDIN_FILENO, sink, sizeof(sink));
    // Leftover bytes are drained up to 256 per call; only a read of 0, or a real error, reports
    // the pipe as closed.
    return got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN));
}

} // namespace Host
