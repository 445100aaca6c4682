#pragma once
// A real HTTPS server on loopback for the updater's tests and benchmarks: python3's http.server
// with a certificate made by openssl in its own folder, on two ephemeral ports of 127.0.0.1 (so
// that one can redirect to the other). Answers come from a route table the test writes
// (tests/support/https_server.py describes it); the server ends with the object, or by itself
// after a few minutes should the test die first.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace TestSupport {

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // False when python3 or openssl is missing or the server did not come up.
    bool ok() const { return ports_[0] != 0; }
    // "127.0.0.1:port" of the first or second port.
    std::string Host(int which = 0) const;
    std::string Url(const std::string& path, int which = 0) const;
    // The server's certificate, the one a client must trust.
    std::filesystem::path Certificate() const { return folder_.path() / "cert.pem"; }
    // The route table as JSON text: {"/path": {"status": 200, "file": "x"}, ...}.
    void SetRoutes(const std::string& json) const;
    // A file the routes can serve by name.
    void AddFile(const std::string& name, const std::string& bytes) const;
    // One line per request received: "port path user-agent".
    std::string Requests() const;
    // When the server last stopped sending on a stop_after route of `path` (the server reads the
    // same monotonic clock); nothing when it has not.
    std::optional<std::chrono::steady_clock::time_point> StoppedAt(const std::string& path) const;

    // A self-signed certificate for 127.0.0.1 (cert.pem, key.pem) in `folder`; false on failure.
    static bool MakeCertificate(const std::filesystem::path& folder);

private:
    TempDir folder_;
    int ports_[2] = {0, 0};
    int input_ = -1;
    int output_ = -1;
    int process_ = -1;
    pid_t pid_ = -1;
};

} // namespace TestSupport
