#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/overlay_screens/save_import_screens.h"
#include "host/error.h"
#include "host/process.h"
#include "host/restart_handover.h"

namespace Zeph::SaveImport {

namespace fs = std::filesystem;

namespace {

// The first executable "zenity" on PATH; empty when there is none.
fs::path FindZenity() {
    const char* path = Host::GetEnv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / "zenity";
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

class ZenityPicker final : public FolderPicker {
public:
    void Open(const fs::path& start, Done done) override {
        const fs::path zenity = FindZenity();
        if (zenity.empty()) {
            done(std::nullopt, "The folder picker needs zenity, which is not installed.");
            return;
        }
        // zenity opens a folder given with a trailing separator, not its parent.
        const std::vector<std::string> args = {zenity.string(), "--file-selection", "--directory",
                                               "--filename=" + (start / "").string()};
        std::thread([args, done = std::move(done)] { Run(args, done); }).detach();
    }

private:
    static void Run(const std::vector<std::string>& args, const Done& done) {
        Host::PipedChild child;
        if (!Host::SpawnWithPipes(args.front(), args, child)) {
            done(std::nullopt, Host::FailureText("Start zenity", errno));
            return;
        }
        Host::CloseDescriptor(child.input);
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(child.output, buffer, sizeof(buffer));
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        Host::CloseDescriptor(child.output);
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        Host::CloseDescriptor(child.process);
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty()) {
            done(fs::path(out), {});
        } else if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) {
            done(fs::path(), {}); // cancelled
        } else {
            done(std::nullopt, "The folder picker failed.");
        }
    }
};

} // namespace

FolderPicker& ZenityFolderPicker() {
    static ZenityPicker picker;
    return picker;
}

} // namespace Zeph::SaveImport
