// Downloads from a real HTTPS server on loopback: limits, answers, redirects and certificates.
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/update/download.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace {

using Zeph::Update::Download;

// An empty error means the download succeeded and body holds what it returned; after a failure
// body stays empty.
struct Fetch {
    std::vector<u8> body;
    std::string error;
};

// Turns the exception into text so that successes and failures fit one table. Exceptions other
// than std::runtime_error escape and fail the test.
Fetch Get(const std::string& url, u64 max_bytes, u32 operation_ms, u32 total_ms, const std::filesystem::path& trusted) {
    Fetch f;
    try {
        f.body = Download(url, max_bytes, operation_ms, total_ms, trusted);
    } catch (const std::runtime_error& e) {
        f.error = e.what();
    }
    return f;
}

// The limits of a case that is not about them: a loaded machine's handshake may take seconds.
constexpr u32 kGenerous = 120'000;

TEST(Download, AnswersLimitsAndRedirects) {
    const TestSupport::LoopbackServer server;
    // Stops here when the server could not start, since each case below would then fail for a
    // reason that is not its own.
    ASSERT_TRUE(server.ok()) << "needs python3 and openssl";
    const std::string body(1000, 'x');
    // The numbers are set against the limits in the table. /trickle sends 40 bytes, 2 at a time
    // with 50 ms delays, so it needs about a second against a total of 300 ms. /stall waits far
    // longer than its 5000 ms operation limit. /gone has 5000 bytes against a limit of 100, which
    // shows that the status is reported rather than the size.
    server.SetRoutes(R"({
        "/body": {"body": ")" + body + R"("},
        "/empty": {"body": ""},
        "/gone": {"status": 410, "body": ")" + std::string(5000, 'g') + R"("},
        "/trickle": {"body": ")" + std::string(40, 't') + R"(", "chunk": 2, "delay_ms": 50},
        "/stall": {"body": "late", "stall_ms": 600000},
        "/to-http": {"status": 302, "location": "http://)" + server.Host(1) + R"(/body"},
        "/to-other-port": {"status": 302, "location": ")" + server.Url("/body", 1) + R"("}
    })");
    struct Case {
        const char* name;
        std::string url;
        u64 max_bytes;
        u32 operation_ms;
        u32 total_ms;
        std::string error; // empty: the body of /body or of /empty
    } cases[] = {
        {"plain http", "http://" + server.Host() + "/body", 5000, kGenerous, kGenerous, "Invalid update address."},
        {"no address", "https://", 5000, kGenerous, kGenerous, "Invalid update address."},
        {"a missing document", server.Url("/nothing"), 5000, kGenerous, kGenerous, "GitHub answered HTTP 404."},
        {"a refusal with a body over the limit", server.Url("/gone"), 100, kGenerous, kGenerous,
         "GitHub answered HTTP 410."},
        {"exactly the most bytes", server.Url("/body"), 1000, kGenerous, kGenerous, ""},
        {"one byte more", server.Url("/body"), 999, kGenerous, kGenerous, "The download is larger than expected."},
        {"an empty body", server.Url("/empty"), 1000, kGenerous, kGenerous, ""},
        {"a trickle over the whole limit", server.Url("/trickle"), 1000, kGenerous, 300, "The download took too long."},
        {"a stall over the operation limit", server.Url("/stall"), 1000, 5000, kGenerous, "Download failed (curl 28: "},
        {"a redirect to http", server.Url("/to-http"), 5000, kGenerous, kGenerous,
         "Connect to GitHub failed (curl 1: "},
        {"a redirect to another https port", server.Url("/to-other-port"), 5000, kGenerous, kGenerous, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fetch f = Get(c.url, c.max_bytes, c.operation_ms, c.total_ms, server.Certificate());
        if (!c.error.empty()) {
            // Only the start is compared, because the curl errors in the table stop at the code
            // and curl's own wording follows. Codes 28 and 1 are a timeout and an unsupported
            // protocol.
            EXPECT_EQ(f.error.substr(0, c.error.size()), c.error) << f.error;
            continue;
        }
        EXPECT_EQ(f.error, "");
        EXPECT_EQ(std::string(f.body.begin(), f.body.end()), c.url.ends_with("/empty") ? "" : body);
    }
    // Every request names the updater; only the followed redirect reached the second port.
    std::istringstream requests(server.Requests());
    int second_port = 0;
    for (std::string line; std::getline(requests, line);) {
        EXPECT_TRUE(line.ends_with(" ZEPHostrevel-updater/2")) << line;
        // Leaves the port when the host part and its colon take ten characters. The added space
        // keeps a port such as 4433 from matching 44331.
        second_port += line.starts_with(server.Host(1).substr(10) + " ");
    }
    // /to-http points at the second port too, so a count of one also proves that the redirect to
    // plain http was never requested.
    EXPECT_EQ(second_port, 1);
}

TEST(Download, RefusesAServerItDoesNotTrust) {
    const TestSupport::LoopbackServer server;
    ASSERT_TRUE(server.ok()) << "needs python3 and openssl";
    server.SetRoutes(R"({"/body": {"body": "secret"}})");
    TestSupport::TempDir other;
    // A valid certificate, but not the one the server presents, so trusting it must not help.
    ASSERT_TRUE(TestSupport::LoopbackServer::MakeCertificate(other.path()));
    const Fetch f = Get(server.Url("/body"), 100, kGenerous, kGenerous, other.path() / "cert.pem");
    // curl's code 60 means that the peer's certificate could not be verified. The limit of 100
    // bytes is above the 6 of the body, so size cannot be the cause.
    EXPECT_EQ(f.error.rfind("Connect to GitHub failed (curl 60: ", 0), 0u) << f.error;
    EXPECT_TRUE(f.body.empty());
}

TEST(Download, ChecksumAndAssetVerification) {
    // Fixed known answers, 64 lower-case digits each; the length is passed apart from the text,
    // and zero bytes are valid input.
    EXPECT_EQ(Zeph::Update::Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Zeph::Update::Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::vector<u8> archive{'a', 'b', 'c'};
    const std::string digest = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // The accepted case comes first, so each refusal below is down to what that case changes.
    EXPECT_NO_THROW(Zeph::Update::VerifyAsset(archive, 3, digest));
    // The true digest ends in d, so the c changes just its last digit. The upper-case digest has
    // the same value and is still refused, so the digits must match as text.
    struct Case {
        const char* name;
        std::vector<u8> archive;
        u64 size;
        std::string digest;
    } cases[] = {
        {"one digit off", archive, 3, digest.substr(0, digest.size() - 1) + "c"},
        {"one byte short", {'a', 'b'}, 3, digest},
        {"an empty body", {}, 3, digest},
        {"upper-case digits", archive, 3, "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Zeph::Update::VerifyAsset(c.archive, c.size, c.digest);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // A wrong size and a wrong digest give the same message.
            EXPECT_STREQ(e.what(), "The ZIP does not match the release checksum.");
        }
    }
}

} // namespace
