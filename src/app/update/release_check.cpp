/*
 * Decides at start whether a newer release exists, asks the player about it and carries out the
 * answer. Check downloads the latest-release document, reduces it to a tag, size and digest with
 * QualifyRelease, and compares the parsed tag with the running version. The question is shown by a
 * child process, which sends one answer byte back through a pipe and stays up as the progress view
 * until its input is closed. OfferChild owns that child's descriptors on every way out. On Yes the
 * archive is downloaded, verified, unpacked and installed in that order, and the restart happens
 * as the last step of the install.
 */
#include "app/update/release_check.h"

#include <cerrno>
#include <charconv>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/shell/shell.h"
#include "app/translation/translate.h"
#include "app/update/archive.h"
#include "app/update/download.h"
#include "app/update/install.h"
#include "host/dialog.h"
#include "host/error.h"
#include "host/file_replace.h"
#include "host/restart_handover.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

#ifndef ZEPH_RELEASE_API_HOST
#define ZEPH_RELEASE_API_HOST ""
#endif
#ifndef ZEPH_RELEASE_WEB_HOST
#define ZEPH_RELEASE_WEB_HOST ""
#endif
#ifndef ZEPH_RELEASE_REPOSITORY
#define ZEPH_RELEASE_REPOSITORY ""
#endif

namespace Zeph::Update {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr int kChildEndWaitMs = 10'000;
// "v999999.999999.999999-alpha.999999" is the longest text that can match.
constexpr std::size_t kLongestVersion = 34;

// Arrays compare field by field from the left: v1.2.0-rc.4 is {1,2,0,2,4} and so older than v1.2,
// which is {1,2,0,3,0}. An equal version is not newer.
bool Newer(const Version& a, const Version& b) { return a > b; }

// Accepts exactly 7 + 64 = 71 characters. Upper-case digits are refused, because Sha256Hex writes
// lower-case ones.
bool IsDigest(const std::string& text) {
    constexpr std::string_view prefix = "sha256:";
    if (text.size() != prefix.size() + 64 || text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A string member, "" when missing; another type throws.
std::string StringMember(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? std::string() : it->get<std::string>();
}

// The parent's side of the offer child.
class OfferChild {
public:
    // Takes over the descriptors in `child`; the caller must not close them. Copying is deleted
    // because two owners would close them twice.
    explicit OfferChild(const Host::PipedChild& child) : child_(child) {}
    OfferChild(const OfferChild&) = delete;
    OfferChild& operator=(const OfferChild&) = delete;
    // Release may wait for the child, but the last waitpid does not block: it only collects a
    // child that has ended by now.
    ~OfferChild() {
        Release();
        Host::CloseDescriptor(child_.output);
        Host::CloseDescriptor(child_.process);
        if (!reaped_) {
            ::waitpid(child_.pid, nullptr, WNOHANG);
        }
    }

    // Closes the child's input, which ends its progress view, and gives it a while to end.
    void Release() {
        if (child_.input < 0) {
            return;
        }
        // The -1 marks the input as closed, so later calls return at once. RestartGame and the
        // error path call Release early, and the destructor calls it again.
        Host::CloseDescriptor(std::exchange(child_.input, -1));
        // child_.process is a pidfd, which turns readable when the process ends. A time-out leaves
        // reaped_ false, and the destructor tries once more.
        pollfd p{child_.process, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, kChildEndWaitMs);
        } while (n < 0 && errno == EINTR);
        if (n == 1) {
            reaped_ = ::waitpid(child_.pid, nullptr, WNOHANG) == child_.pid;
        }
    }

    // The answer byte, or nothing when the child ended without one.
    std::optional<char> ReadAnswer() {
        char byte = 0;
        ssize_t n;
        do {
            // A result of 0 means that the writing end was closed with no byte sent.
            n = ::read(child_.output, &byte, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1 ? std::optional<char>(byte) : std::nullopt;
    }

    // Waits without limit for the child's end; its exit code, -1 when it did not exit.
    int WaitForExitCode() {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(child_.pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        reaped_ = r == child_.pid;
        // A child ended by a signal gives -1, so it cannot be mistaken for a normal exit with 0.
        return reaped_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    Host::PipedChild child_;
    bool reaped_ = false;
};

void RestartGame(OfferChild& child, const fs::path& executable_folder, const fs::path& game_folder) {
    // The progress view is closed before the new program starts, so the two are not on screen
    // together unless the wait runs out.
    child.Release();
    const fs::path program = executable_folder / kExecutableName;
    const int pidfd = Host::SpawnProcess(program, RestartArguments(program, game_folder, Common::DebugLevel()));
    if (pidfd < 0) {
        ThrowRuntimeError(Host::FailureText("Restart the game", errno));
    }
    // Closes only our handle; the new process runs on. Throwing above makes Install roll back.
    Host::CloseDescriptor(pidfd);
}

void WriteSkipFile(const fs::path& game_folder, const std::string& tag) {
    const fs::path path = SkipFilePath(game_folder);
    // On a first run the settings folder may not exist yet.
    fs::create_directories(path.parent_path());
    const Host::ReplaceResult result = Host::ReplaceFileContents(path, tag.data(), tag.size());
    if (result.stage != Host::ReplaceStage::None) {
        ThrowRuntimeError(Host::FailureText("Write " + path.string(), result.error));
    }
}

bool Skipped(const fs::path& game_folder, const std::string& tag) {
    try {
        const std::vector<unsigned char> bytes = ReadWholeFile(SkipFilePath(game_folder), kMaxDocumentSize);
        // The file must hold the tag and nothing else; even a line break at its end makes it
        // differ. A file that cannot be read counts as no skip, so the player is asked again.
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == tag;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::optional<Version> ParseVersion(std::string_view text) {
    // The limit is 1 + 6 + 1 + 6 + 1 + 6 + 1 + 5 + 1 + 6 = 34 characters. Longer text is turned
    // away before the regex has to work on it.
    if (text.size() > kLongestVersion) {
        return std::nullopt;
    }
    static const std::regex pattern(R"(^v(\d{1,6})\.(\d{1,6})(?:\.(\d{1,6}))?(?:-(alpha|beta|rc)(?:\.(\d{1,6}))?)?$)",
                                    std::regex::ECMAScript);
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, pattern)) {
        return std::nullopt;
    }
    // A group that did not take part gives 0, so "v1.2" equals "v1.2.0" and "-rc" equals "-rc.0".
    // Six digits fit into s32, so from_chars cannot overflow.
    const auto number = [&m](std::size_t group) {
        s32 value = 0;
        if (m[group].matched) {
            std::from_chars(&*m[group].first, &*m[group].first + m[group].length(), value);
        }
        return value;
    };
    // No suffix means a finished release, which ranks above every pre-release of the same number.
    // "v1.2.3-rc.4" becomes {1,2,3,2,4}.
    s32 stage = 3;
    if (m[4].matched) {
        const std::string_view suffix(&*m[4].first, static_cast<std::size_t>(m[4].length()));
        stage = suffix == "alpha" ? 0 : suffix == "beta" ? 1 : 2;
    }
    return Version{number(1), number(2), number(3), stage, number(5)};
}

std::optional<Release> QualifyRelease(std::string_view document) {
    // With exceptions turned off, broken JSON comes back as a discarded value, which counts as no
    // offer rather than an error.
    const json root = json::parse(document.begin(), document.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return std::nullopt;
    }
    const auto assets = root.find("assets");
    if (assets == root.end() || assets->is_null()) {
        return std::nullopt;
    }
    if (!assets->is_array()) {
        throw std::runtime_error("The release's assets are no list.");
    }
    const json* asset = nullptr;
    for (const json& element : *assets) {
        if (element.is_object() && StringMember(element, "name") == kAssetName) {
            asset = &element;
            break;
        }
    }
    if (!asset) {
        return std::nullopt;
    }
    Release release;
    release.tag = StringMember(root, "tag_name");
    release.digest = StringMember(*asset, "digest");
    // Read as a double so that every JSON number can be range-checked before the cast to u64; a
    // negative one fails here instead of wrapping around. A missing size stays 0 and fails too.
    double size = 0;
    if (const auto it = asset->find("size"); it != asset->end()) {
        if (!it->is_number()) {
            throw std::runtime_error("The release asset's size is no number.");
        }
        size = it->get<double>();
    }
    if (!(size >= 1.0 && size <= static_cast<double>(kMaxAssetSize)) || !IsDigest(release.digest)) {
        return std::nullopt;
    }
    release.size = static_cast<u64>(size);
    return release;
}

ReleaseService BuiltInReleaseService() {
    return ReleaseService{ZEPH_RELEASE_API_HOST, ZEPH_RELEASE_WEB_HOST, ZEPH_RELEASE_REPOSITORY, {}};
}

fs::path SkipFilePath(const fs::path& game_folder) {
    return game_folder / "_ostrevel_" / "settings" / "skipped-release.txt";
}

// Exceptions leave this function up to the answer and from writing the skip file. After Yes, a
// std::exception is shown to the player and the start goes on with false.
bool Check(const fs::path& executable_folder, const fs::path& game_folder, const Version& running,
           const ReleaseService& service) {
    if (!service.Configured()) {
        LOG_DEBUG(Loader, "No release service was set at build time: the release check asks nobody");
        return false;
    }
    // The same limit serves for a stall and for the whole transfer, so the start is not held up
    // longer by a slow answer.
    const std::vector<u8> document =
        Download("https://" + service.api_host + "/repos/" + service.repository + "/releases/latest",
                 kMaxDocumentSize, service.document_ms, service.document_ms, service.trusted_certificates);
    const std::optional<Release> release =
        QualifyRelease(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
    if (!release) {
        return false;
    }
    const std::optional<Version> offered = ParseVersion(release->tag);
    // Only the declined tag itself is skipped; the next release has another tag and is offered
    // again.
    if (!offered || !Newer(*offered, running) || Skipped(game_folder, release->tag)) {
        return false;
    }

    const fs::path program = executable_folder / kExecutableName;
    Host::PipedChild piped;
    if (!Host::SpawnWithPipes(program,
                              {program.string(), "--update-offer", release->tag, "--game-dir",
                               (fs::absolute(game_folder) / ".").string()},
                              piped)) {
        ThrowRuntimeError(Host::FailureText("Start the update prompt", errno));
    }
    // From here on each return and throw closes the pipes through the destructor.
    OfferChild child(piped);
    const std::optional<char> answer = child.ReadAnswer();
    if (!answer) {
        // The player closed the offer's window: that ends the run.
        return child.WaitForExitCode() == 0;
    }
    if (*answer == 'N') {
        WriteSkipFile(game_folder, release->tag);
        return false;
    }
    // Any byte other than 'Y' or 'N' ends the run without installing.
    if (*answer != 'Y') {
        return true;
    }
    try {
        // The size from the document is also the download limit, so a longer body is refused while
        // it arrives. VerifyAsset must come before ReadArchive, so that only bytes matching the
        // digest are unpacked.
        const std::vector<u8> archive =
            Download("https://" + service.web_host + "/" + service.repository + "/releases/download/" + release->tag +
                         "/" + std::string(kAssetName),
                     release->size, service.asset_operation_ms, service.asset_total_ms, service.trusted_certificates);
        VerifyAsset(archive, release->size, release->digest);
        const std::vector<ArchiveFile> files = ReadArchive(archive);
        Install(files, executable_folder, [&] { RestartGame(child, executable_folder, game_folder); });
        return true;
    } catch (const std::exception& e) {
        // Ends the progress view first, so that the message does not appear beside it.
        child.Release();
        Host::ShowMessageBox(TranslateUi("Could not install the update"), TranslateUi(e.what()),
                             Host::DialogIcon::Error);
        return false;
    }
}

// A running version that ParseVersion cannot read, such as "1.2" without the "v", turns the check
// off: there is nothing to compare a release with.
bool ServiceReleaseCheck::Check(const fs::path& executable_folder, const fs::path& game_folder,
                                std::string_view running_version) {
    const std::optional<Version> running = ParseVersion(running_version);
    return running && Update::Check(executable_folder, game_folder, *running, BuiltInReleaseService());
}

} // namespace Zeph::Update
