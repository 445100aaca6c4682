// The release check against a loopback release service: which releases are offered, what each
// answer of the offer child does, what a hostile service can and cannot do, and the whole road
// with the real program as the offer child.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "app/update/download.h"
#include "app/update/release_check.h"
#include "host/file_ops.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "update_fixtures.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::TempDir;
using Zeph::Update::QualifyRelease;
using Zeph::Update::Release;

const Zeph::Update::Version kRunning{0, 3, 5, 0, 0}; // v0.3.5-alpha
constexpr const char* kRepository = "owner/zeph";

// An offer child that records its arguments, answers what the file "answer" holds (a Y waits for
// its input to close, like the real one) and exits with the code in "code".
constexpr const char* kFakeOffer = R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/offers.txt"
a=$(cat "$d/answer")
[ -n "$a" ] && printf '%s' "$a"
[ "$a" = Y ] && cat > /dev/null
exit $(cat "$d/code" 2>/dev/null || echo 0)
)";

// The archive's new program: it writes its arguments, one a line, beside itself.
constexpr const char* kNewProgram = R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/restarted.tmp"
mv "$(dirname "$0")/restarted.tmp" "$(dirname "$0")/restarted.txt"
)";

std::string Document(const std::string& tag, const std::string& assets) {
    return R"({"tag_name": ")" + tag + R"(", "assets": )" + assets + "}";
}

std::string Asset(u64 size, const std::string& digest, const std::string& name = std::string(Zeph::Update::kAssetName)) {
    return R"({"name": ")" + name + R"(", "size": )" + std::to_string(size) + R"(, "digest": ")" + digest + R"("})";
}

std::string DigestOf(const std::vector<u8>& bytes) { return "sha256:" + Zeph::Update::Sha256Hex(bytes.data(), bytes.size()); }

// A release service on loopback, an installation and a game folder.
struct Station {
    TestSupport::LoopbackServer server;
    TempDir install;
    TempDir games;
    fs::path game = games.path() / "game";

    // Set by the tests of the time-outs themselves: the others' transfers take a minute or more
    // before they are given up, which a loaded machine's handshake never reaches.
    bool product_limits = false;

    Station() { fs::create_directories(game); }

    Zeph::Update::ReleaseService Service() const {
        Zeph::Update::ReleaseService service{server.Host(), server.Host(), kRepository, server.Certificate()};
        if (!product_limits) {
            service.document_ms = service.asset_operation_ms = service.asset_total_ms = 120'000;
        }
        return service;
    }
    void FakeOffer(const std::string& answer, int code = 0) const {
        UpdateTest::WriteExecutable(install.path() / "zeph", kFakeOffer);
        install.Write("answer", answer);
        install.Write("code", std::to_string(code));
    }
    std::string Offers() const {
        std::error_code ec;
        return fs::exists(install.path() / "offers.txt", ec) ? TempDir::Read(install.path() / "offers.txt") : "";
    }
    // Publishes `document` and, at the tag's download path, `archive`.
    void Publish(const std::string& document, const std::string& tag, const std::vector<u8>& archive = {},
                 const std::string& extra_routes = "") const {
        server.AddFile("latest.json", document);
        server.AddFile("asset.zip", std::string(archive.begin(), archive.end()));
        server.SetRoutes(R"({"/repos/owner/zeph/releases/latest": {"file": "latest.json"},
                             "/owner/zeph/releases/download/)" + tag + "/" + std::string(Zeph::Update::kAssetName) +
                         R"(": {"file": "asset.zip")" + extra_routes + "}}");
    }
    // Check, with a throw counted as the entry counts it: the start goes on.
    bool Run() const {
        try {
            return Zeph::Update::Check(install.path(), game, kRunning, Service());
        } catch (const std::exception&) {
            return false;
        }
    }
};

// A release whose offer the fake child declines: offered when the child was asked.
bool Offered(const std::string& tag, const std::string& skip_file = "", bool with_skip_file = false) {
    Station s;
    s.FakeOffer("N");
    if (with_skip_file) {
        s.games.Write("game/_ostrevel_/settings/skipped-release.txt", skip_file);
    }
    s.Publish(Document(tag, "[" + Asset(100, "sha256:" + std::string(64, 'a')) + "]"), tag);
    EXPECT_FALSE(s.Run()) << tag;
    return !s.Offers().empty();
}

TEST(ReleaseCheck, OffersOnlyNewerVersionsThatAreNotSkipped) {
    if (!TestSupport::LoopbackServer().ok()) {
        GTEST_SKIP() << "needs python3 and openssl";
    }
    struct Case {
        const char* tag;
        bool offered;
    } cases[] = {
        {"v0.3.5-alpha.1", true}, {"v0.3.5-beta", true}, {"v0.3.5", true},     {"v0.4", true},
        {"v0.3.5-alpha", false},  {"v0.3.4", false},     {"0.3.6", false},     {"v1234567.0", false},
        {"v0.4-RC", false},       {"v0.4+build", false}, {"v0.3.5-rc.000001", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Offered(c.tag), c.offered) << c.tag;
    }
    struct SkipCase {
        const char* skip_file;
        const char* tag;
        bool offered;
    } skips[] = {
        {"v0.4.0", "v0.4.0", false}, {"v0.4.0", "v0.4.0-rc", true}, {"v0.4.0", "v0.4.1", true},
        {"v0.4.0\n", "v0.4.0", true}, {"", "v0.4.0", true},
    };
    for (const SkipCase& c : skips) {
        EXPECT_EQ(Offered(c.tag, c.skip_file, true), c.offered) << c.tag << " skip file " << c.skip_file;
    }
}

TEST(ReleaseCheck, QualifiesOnlyTheFirstAssetOfItsName) {
    const std::string good = "sha256:" + std::string(64, 'a');
    struct Case {
        const char* name;
        std::string document;
        bool qualifies;
    } cases[] = {
        {"a good asset", Document("v1.0", "[" + Asset(7, good) + "]"), true},
        {"after other elements", Document("v1.0", "[1, \"x\", null, " + Asset(5, good, "other.zip") + ", " + Asset(7, good) + "]"), true},
        {"size 0 first", Document("v1.0", "[" + Asset(0, good) + ", " + Asset(7, good) + "]"), false},
        {"size over the cap first", Document("v1.0", "[" + Asset(134'217'729, good) + ", " + Asset(7, good) + "]"), false},
        {"the largest size", Document("v1.0", "[" + Asset(134'217'728, good) + "]"), true},
        {"upper-case digest first", Document("v1.0", "[" + Asset(7, "sha256:" + std::string(64, 'A')) + ", " + Asset(7, good) + "]"), false},
        {"a short digest", Document("v1.0", "[" + Asset(7, "sha256:" + std::string(63, 'a')) + "]"), false},
        {"the asset name in other case", Document("v1.0", "[" + Asset(7, good, "zephostrevel-linux-x86_64.zip") + "]"), false},
        {"no asset list", R"({"tag_name": "v1.0"})", false},
        {"a null asset list", R"({"tag_name": "v1.0", "assets": null})", false},
        {"no JSON", "<html>", false},
        {"an empty body", "", false},
        {"a JSON list", "[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Release> release = QualifyRelease(c.document);
        EXPECT_EQ(release.has_value(), c.qualifies);
        if (release) {
            EXPECT_EQ(release->tag, "v1.0");
            EXPECT_EQ(release->digest, good);
        }
    }
    EXPECT_EQ(QualifyRelease(Document("v1.0", R"([{"name": "ZEPHostrevel-Linux-x86_64.zip", "size": 7.9, "digest": ")" + good + R"("}])"))->size, 7u);
    // Members of the wrong type end the check with an exception, which the entry swallows.
    for (const std::string& document :
         {std::string(R"({"assets": "none"})"), Document("v1.0", R"([{"name": 5}])"),
          Document("v1.0", R"([{"name": "ZEPHostrevel-Linux-x86_64.zip", "size": "7"}])"),
          Document("v1.0", R"([{"name": "ZEPHostrevel-Linux-x86_64.zip", "size": true}])"),
          std::string(R"({"tag_name": 4, "assets": [{"name": "ZEPHostrevel-Linux-x86_64.zip", "size": 7, "digest": ")") + good + R"("}]})"}) {
        EXPECT_THROW(QualifyRelease(document), std::exception) << document;
    }
}

// What the offer child's answer does to the start.
TEST(ReleaseCheck, TheAnswerDecides) {
    struct Case {
        const char* name;
        const char* answer;
        int code;
        bool ends_run;
        bool skip_file;
    } cases[] = {
        {"No", "N", 0, false, true},
        {"another byte", "X", 0, true, false},
        {"no byte and exit code 0: the window was closed", "", 0, true, false},
        {"no byte and another exit code", "", 3, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        ASSERT_TRUE(s.server.ok()) << "needs python3 and openssl";
        s.FakeOffer(c.answer, c.code);
        s.Publish(Document("v0.4", "[" + Asset(100, "sha256:" + std::string(64, 'a')) + "]"), "v0.4");
        EXPECT_EQ(s.Run(), c.ends_run);
        EXPECT_EQ(s.Offers(), "--update-offer v0.4 --game-dir " + (s.game / ".").string() + "\n");
        const fs::path skip = Zeph::Update::SkipFilePath(s.game);
        EXPECT_EQ(fs::exists(skip), c.skip_file);
        if (c.skip_file) {
            EXPECT_EQ(TempDir::Read(skip), "v0.4") << "exactly the tag";
        }
    }
}

TEST(ReleaseCheck, AsksNobodyWithoutAConfiguredService) {
    EXPECT_FALSE(Zeph::Update::BuiltInReleaseService().Configured()) << "a default build names no service";
    Station s;
    ASSERT_TRUE(s.server.ok()) << "needs python3 and openssl";
    s.FakeOffer("N");
    s.Publish(Document("v0.4", "[" + Asset(100, "sha256:" + std::string(64, 'a')) + "]"), "v0.4");
    for (Zeph::Update::ReleaseService service : std::vector<Zeph::Update::ReleaseService>{
             {}, {s.server.Host(), s.server.Host(), "", {}}}) {
        service.trusted_certificates = s.server.Certificate();
        EXPECT_FALSE(Zeph::Update::Check(s.install.path(), s.game, kRunning, service));
    }
    EXPECT_EQ(s.server.Requests(), "");
    EXPECT_EQ(s.Offers(), "");
}

// A service that lies or misbehaves after the player said Yes: the installation and the user
// folder stay as they were, nothing is left behind, and the start goes on.
TEST(ReleaseCheck, AHostileServiceChangesNothing) {
    const std::vector<u8> good = TestSupport::WriteZip({{.name = "zeph", .data = TestSupport::Bytes(kNewProgram)}});
    const std::vector<u8> escaping = TestSupport::WriteZip(
        {{.name = "zeph", .data = TestSupport::Bytes(kNewProgram)}, {.name = "../zeph", .data = TestSupport::Bytes("x")}});
    // Two files of 150 MB of zeros each, a few hundred kilobytes packed, together over the cap.
    const std::vector<u8> zeros(150'000'000, 0);
    const std::vector<u8> packed = TestSupport::RawDeflate(zeros, 1);
    const std::vector<u8> bomb = TestSupport::WriteZip({{.name = "zeph", .data = TestSupport::Bytes(kNewProgram)},
                                                        {.name = "licenses/a.txt", .data = zeros, .payload = packed},
                                                        {.name = "licenses/b.txt", .data = zeros, .payload = packed}});
    std::string wrong_digest = DigestOf(good);
    wrong_digest.back() = wrong_digest.back() == '0' ? '1' : '0';
    const std::string big_document = Document("v0.4", "[" + Asset(good.size(), DigestOf(good)) + "]") +
                                     std::string(1'048'577, ' ');
    struct Case {
        const char* name;
        std::string document;
        std::vector<u8> archive;
        std::string asset_route; // extra fields of the asset's route
        bool offered;
        bool restart_fails = false; // the new program cannot be started
    } cases[] = {
        {"a truncated archive", Document("v0.4", "[" + Asset(good.size(), DigestOf(good)) + "]"),
         std::vector<u8>(good.begin(), good.end() - 10), "", true},
        {"a cut-off transfer", Document("v0.4", "[" + Asset(good.size(), DigestOf(good)) + "]"),
         std::vector<u8>(good.begin(), good.end() - 10), R"(, "content_length": )" + std::to_string(good.size()), true},
        {"a wrong digest", Document("v0.4", "[" + Asset(good.size(), wrong_digest) + "]"), good, "", true},
        {"a size over the cap", Document("v0.4", "[" + Asset(134'217'729, DigestOf(good)) + "]"), good, "", false},
        {"an entry escaping the folder", Document("v0.4", "[" + Asset(escaping.size(), DigestOf(escaping)) + "]"),
         escaping, "", true},
        {"a bomb", Document("v0.4", "[" + Asset(bomb.size(), DigestOf(bomb)) + "]"), bomb, "", true},
        {"a document over 1 MiB", big_document, good, "", false},
        {"a good release whose program cannot be started", Document("v0.4", "[" + Asset(good.size(), DigestOf(good)) + "]"),
         good, "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        ASSERT_TRUE(s.server.ok()) << "needs python3 and openssl";
        s.FakeOffer("Y");
        s.games.Write("game/_ostrevel_/settings/config.cfg", "the player's");
        s.Publish(c.document, "v0.4", c.archive, c.asset_route);
        const auto install_before = UpdateTest::Snapshot(s.install.path());
        const auto user_before = UpdateTest::Snapshot(s.game);
        if (c.restart_fails) {
            Host::FileOps::FailNthCall("spawn", 2); // the offer child is the first
        }
        EXPECT_FALSE(s.Run());
        Host::FileOps::ResetFailuresForTest();
        EXPECT_EQ(!s.Offers().empty(), c.offered);
        auto install_after = UpdateTest::Snapshot(s.install.path());
        install_after.erase("offers.txt");
        auto expected = install_before;
        expected.erase("offers.txt");
        EXPECT_EQ(install_after, expected);
        EXPECT_EQ(UpdateTest::Snapshot(s.game), user_before);
        EXPECT_EQ(UpdateTest::Leftovers(s.install.path()), std::vector<std::string>{});
    }
}

TEST(ReleaseCheck, ASlowDocumentEndsTheCheckWithinItsLimit) {
    Station s;
    s.product_limits = true;
    ASSERT_TRUE(s.server.ok()) << "needs python3 and openssl";
    s.FakeOffer("Y");
    const std::string document = Document("v0.4", "[" + Asset(100, "sha256:" + std::string(64, 'a')) + "]");
    s.server.AddFile("latest.json", document);
    s.server.SetRoutes(R"({"/repos/owner/zeph/releases/latest": {"file": "latest.json", "chunk": 8, "delay_ms": 400}})");
    EXPECT_THROW(Zeph::Update::Check(s.install.path(), s.game, kRunning, s.Service()), std::runtime_error);
    EXPECT_EQ(s.Offers(), "");
}

// A service that stops sending is given up on once the transfer's stall bound has passed since the
// last byte: 3 s for a document that stops after 100 bytes (every start waits for it), 30 s for an
// archive that stops half-way; both run at once. The margins, the document's bound and half the
// archive's, leave a loaded machine's late wake and clean-up room, and stay below the 180 s
// whole-transfer limit an archive that was never given up for its stall would reach.
TEST(ReleaseCheck, AStalledTransferIsGivenUpWithinItsBoundAfterTheLastByte) {
    using namespace std::chrono;
    const auto stall = [](bool archive) -> std::optional<duration<double>> {
        Station s;
        s.product_limits = true;
        if (!s.server.ok()) {
            return std::nullopt;
        }
        s.FakeOffer("Y");
        const std::vector<u8> bytes(1 << 20, 'z');
        const std::string document = Document("v0.4", "[" + Asset(bytes.size(), DigestOf(bytes)) + "]");
        const std::string document_path = "/repos/owner/zeph/releases/latest";
        const std::string archive_path = "/owner/zeph/releases/download/v0.4/" + std::string(Zeph::Update::kAssetName);
        s.server.AddFile("latest.json", document);
        s.server.AddFile("asset.zip", std::string(bytes.begin(), bytes.end()));
        s.server.SetRoutes("{\"" + document_path + "\": {\"file\": \"latest.json\"" +
                           (archive ? "" : ", \"stop_after\": 100") + "}, \"" + archive_path +
                           "\": {\"file\": \"asset.zip\", \"stop_after\": " + std::to_string(bytes.size() / 2) + "}}");
        EXPECT_FALSE(s.Run());
        const auto given_up = steady_clock::now();
        EXPECT_EQ(s.Offers().empty(), !archive);
        EXPECT_EQ(UpdateTest::Leftovers(s.install.path()), std::vector<std::string>{});
        const auto stopped = s.server.StoppedAt(archive ? archive_path : document_path);
        EXPECT_TRUE(stopped.has_value());
        return stopped ? std::optional(duration<double>(given_up - *stopped)) : std::nullopt;
    };
    auto document = std::async(std::launch::async, stall, false);
    auto archive = std::async(std::launch::async, stall, true);
    const auto document_stall = document.get();
    const auto archive_stall = archive.get();
    if (!document_stall || !archive_stall) {
        GTEST_SKIP() << "needs python3 and openssl";
    }
    std::printf("given up %.2f s after the document's last byte, %.2f s after the archive's\n",
                document_stall->count(), archive_stall->count());
    const double document_bound = Zeph::Update::kDocumentTimeoutMs / 1000.0;
    const double archive_bound = Zeph::Update::kAssetOperationMs / 1000.0;
    EXPECT_LT(document_stall->count(), 2 * document_bound);
    EXPECT_LT(archive_stall->count(), 1.5 * archive_bound);
}

// The whole road with the real program as the offer child, answered through the prompt switch;
// the test runs at debug level 1, which the restart passes on.
TEST(ReleaseCheck, EndToEndWithTheRealOfferChild) {
    const std::vector<u8> archive = TestSupport::WriteZip(
        {{.name = "zeph", .data = TestSupport::Bytes(kNewProgram)}, {.name = "licenses/new.txt", .data = TestSupport::Bytes("text")}});
    for (const char* answer : {"2", "1"}) {
        SCOPED_TRACE(answer);
        Station s;
        ASSERT_TRUE(s.server.ok()) << "needs python3 and openssl";
        fs::copy_file(ZEPH_EXECUTABLE, s.install.path() / "zeph");
        s.Publish(Document("v0.4.1", "[" + Asset(archive.size(), DigestOf(archive)) + "]"), "v0.4.1", archive);
        ::setenv("ZEPH_PROMPT_ANSWER", answer, 1);
        const bool ends = Zeph::Update::Check(s.install.path(), s.game, kRunning, s.Service());
        ::unsetenv("ZEPH_PROMPT_ANSWER");
        if (answer[0] == '2') {
            EXPECT_FALSE(ends);
            EXPECT_EQ(TempDir::Read(Zeph::Update::SkipFilePath(s.game)), "v0.4.1");
            continue;
        }
        EXPECT_TRUE(ends);
        EXPECT_EQ(TempDir::Read(s.install.path() / "zeph"), kNewProgram);
        EXPECT_EQ(TempDir::Read(s.install.path() / "licenses/new.txt"), "text");
        EXPECT_TRUE(fs::exists(s.install.path() / "zeph.update.old"));
        const fs::path args = s.install.path() / "restarted.txt";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!fs::exists(args) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(fs::exists(args)) << "the new program never started";
        EXPECT_EQ(TempDir::Read(args), "--game-dir\n" + (fs::absolute(s.game) / ".").string() + "\n--debug\n");
        EXPECT_FALSE(fs::exists(Zeph::Update::SkipFilePath(s.game)));
    }
}

} // namespace

namespace {

// As a new user starts it: the program of a default build opens no network socket on its way to
// the start (here the start error of a folder without the game).
TEST(ReleaseCheck, ADefaultBuildStartsWithoutARequest) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs strace";
    }
    TempDir install;
    TempDir games;
    fs::create_directories(games.path() / "empty");
    fs::copy_file(ZEPH_EXECUTABLE, install.path() / "zeph");
    const fs::path trace = install.path() / "trace.txt";
    const std::string command = "strace -f -qq -e trace=socket,connect -o '" + trace.string() + "' '" +
                                (install.path() / "zeph").string() + "' --game-dir '" +
                                (games.path() / "empty").string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the start error of a folder without the game";
    const std::string calls = TempDir::Read(trace);
    EXPECT_EQ(calls.find("AF_INET"), std::string::npos) << calls;
}

} // namespace
