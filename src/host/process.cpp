#include "host/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "host/error.h"
#include "host/stop_signals.h"

namespace Host {

void TerminateProcess(int code) {
    _exit(code);
}

std::filesystem::path ExecutablePath() {
    // The link's length is unknown up front: grow the buffer until the result fits.
    std::vector<char> buf(512);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            throw std::runtime_error(FailureText("readlink /proc/self/exe", errno));
        }
        if (static_cast<std::size_t>(n) < buf.size()) {
            return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
        }
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> CommandLineArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

const char* GetEnv(const char* name) { return std::getenv(name); }

bool OpenInFileManager(const std::string& folder) {
    // An argument vector, never a shell line: the folder name reaches the program as it is.
    char program[] = "xdg-open";
    std::string argument = folder;
    char* argv[] = {program, argument.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    UnblockSignalsInChild(attributes);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, program, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        return false;
    }
    // Reaped aside, so the caller never waits on the file manager.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

} // namespace Host
