/*
 * Starts a Python HTTPS server as a child process and talks to it through files in a temporary
 * folder: the test writes routes and contents, the server's logs are read back. The constructor
 * makes the certificate and first route table before the spawn, then waits for one line with two
 * port numbers. Failure on the way leaves the ports at 0, which `ok()` reports.
 */
#include "support/loopback_server.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "host/restart_handover.h"

namespace TestSupport {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
// Long enough for the slowest test, short enough that a crashed test leaves no server for long.
constexpr const char* kLifetimeSeconds = "600";

} // namespace

bool LoopbackServer::MakeCertificate(const std::filesystem::path& folder) {
    // The key has no passphrase, so loading it needs no prompt. The address is also given as
    // subjectAltName, where clients look for it. The single quotes allow spaces in the folder's
    // path.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
                                "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

LoopbackServer::LoopbackServer() {
    // A proxy named in the environment must not see requests meant for this machine.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    if (!std::filesystem::exists(kPython) || !MakeCertificate(folder_.path())) {
        return;
    }
    SetRoutes("{}");
    Host::PipedChild child;
    if (!Host::SpawnWithPipes(kPython, {kPython, ZEPH_HTTPS_SERVER_SCRIPT, folder_.path().string(), kLifetimeSeconds},
                              child)) {
        return;
    }
    // Stored before the wait below, so that the destructor can end the child even if the
    // constructor returns early.
    input_ = child.input;
    output_ = child.output;
    process_ = child.process;
    pid_ = child.pid;
    std::string line;
    // A pipe may deliver the line in pieces, so reads are joined until the newline. The 60 seconds
    // apply to each wait, not to the whole line.
    while (line.find('\n') == std::string::npos) {
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, 60'000) != 1) {
            return;
        }
        char buffer[64];
        const ssize_t n = ::read(output_, buffer, sizeof(buffer));
        if (n <= 0) {
            return;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream ports(line);
    int first = 0;
    int second = 0;
    if (ports >> first >> second) {
        ports_[0] = first;
        ports_[1] = second;
    }
}

LoopbackServer::~LoopbackServer() {
    // Without a child `pid_` is -1, and a kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
        // Its standard input closing ends it; a server that hangs is killed.
        Host::CloseDescriptor(input_);
        pollfd p{process_, POLLIN, 0};
        if (::poll(&p, 1, 5'000) != 1) {
            ::kill(pid_, SIGKILL);
        }
        ::waitpid(pid_, nullptr, 0);
    }
    Host::CloseDescriptor(output_);
    Host::CloseDescriptor(process_);
}

// `which` indexes the array unchecked and must be 0 or 1.
std::string LoopbackServer::Host(int which) const { return "127.0.0.1:" + std::to_string(ports_[which]); }

std::string LoopbackServer::Url(const std::string& path, int which) const { return "https://" + Host(which) + path; }

void LoopbackServer::SetRoutes(const std::string& json) const {
    // Whole at once: the server re-reads the table at every request.
    const auto temp = folder_.path() / "routes.json.tmp";
    // The temporary file sits in the same folder, so the rename stays on one file system and
    // replaces the old table in one step.
    folder_.Write("routes.json.tmp", json);
    std::filesystem::rename(temp, folder_.path() / "routes.json");
}

void LoopbackServer::AddFile(const std::string& name, const std::string& bytes) const { folder_.Write(name, bytes); }

std::string LoopbackServer::Requests() const {
    std::error_code ec;
    return std::filesystem::exists(folder_.path() / "requests.log", ec) ? TempDir::Read(folder_.path() / "requests.log")
                                                                         : std::string();
}

std::optional<std::chrono::steady_clock::time_point> LoopbackServer::StoppedAt(const std::string& path) const {
    std::ifstream log(folder_.path() / "stops.log");
    std::optional<std::chrono::steady_clock::time_point> stopped;
    std::string stopped_path;
    double seconds = 0;
    // The last matching entry wins. A missing log fails the first read and gives an empty result.
    while (log >> stopped_path >> seconds) {
        if (stopped_path == path) {
            stopped = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds)));
        }
    }
    return stopped;
}

} // namespace TestSupport
