/*
 * Runs an executable as a child process against game folders built on the fly, and collects what
 * it printed, how it ended and what it logged. RunGame chains the steps: WriteGuestGame compiles
 * guest source into a game folder, InstallCopy places the executable, RunProcess starts it and
 * waits, and then the log is read back. WritePlayableGame builds a folder from raw entry code
 * instead, with no compile step. Results travel between the steps in GameRun and Outcome values.
 */
#include "zeph_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/game_sites/game_sites.h"
#include "support/game_folder.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/loader/nid.h"
#include "support/module_writer.h"

extern char** environ;

namespace EntryTest {

std::filesystem::path InstallCopy(const std::filesystem::path& folder) {
    const std::filesystem::path copy = folder / "zeph";
    std::filesystem::copy_file(ZEPH_EXECUTABLE, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
}

Outcome RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<int>& keep_fds) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on
    // stdout and stderr lack the flag and survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    for (const int fd : keep_fds) {
        ::fcntl(fd, F_SETFD, 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text's own strings, so that vector must have its final size
    // before this loop; growing it later could leave them dangling. The same holds for env_text
    // and envp.
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The inherited value is filtered out below, so the child sees a single SDL_VIDEODRIVER entry.
    // Dropping the display variables and ZEPH_DEBUG keeps the caller's session from changing the
    // run.
    std::vector<std::string> env_text{"SDL_VIDEODRIVER=dummy"};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("SDL_VIDEODRIVER=") && !entry.starts_with("ZEPH_DEBUG=") &&
            !entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) {
            env_text.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends must be closed next: while they stay open, read never reports end of
    // file, even after the child has exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The flag is set whatever it was before the call, so kept descriptors come back
    // close-on-exec.
    for (const int fd : keep_fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("posix_spawn");
    }
    Outcome outcome;
    // Drain both pipes until the child closes them, so it never blocks on a full pipe.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_pipes = 2;
    // One deadline covers the whole run. The time left is recomputed on each pass, so steady
    // output can't extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            outcome.timed_out = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents, which leads to the read that returns 0 and retires the
            // pipe. poll ignores an entry whose fd is -1.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal, including the kill at the deadline, gives -1.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

bool WriteGuestGame(const TestSupport::GuestSource& source, const std::filesystem::path& game, GameRun& run) {
    std::string error;
    auto program = TestSupport::CompileGuest(source, &error);
    EXPECT_TRUE(program) << error;
    if (!program) {
        return false;
    }
    run.program = *program;
    run.program.spec.entry = run.program.symbols.at("entry");
    run.program.spec.process_params = std::vector<std::uint8_t>(0x48, 0);
    // Finds the highest end address of the segments. With vaddr 0x4000, memsz 0x1000 and 0x200
    // bytes of data, the end is 0x5000.
    for (const auto& segment : run.program.spec.segments) {
        run.image_end = std::max<std::uint64_t>(
            run.image_end, segment.vaddr + std::max<std::uint64_t>(segment.memsz, segment.bytes.size()));
    }
    run.game = game;
    TestSupport::WriteSyntheticGame(run.game, TestSupport::BuildSelf(run.program.spec).bytes);
    return true;
}

GameRun RunGame(const TestSupport::GuestSource& source, const TestSupport::TempDir& install,
                const TestSupport::TempDir& games, bool debug, const std::string& debug_option) {
    GameRun run;
    if (!WriteGuestGame(source, games.path() / "game", run)) {
        return run;
    }
    const auto exe = InstallCopy(install.path());
    std::vector<std::string> args = {"--validate-runtime", "--game-dir", run.game.string()};
    if (debug) {
        // Position 1 falls before --game-dir, so that option stays next to its path.
        args.insert(args.begin() + 1, debug_option);
    }
    run.outcome = RunProcess(exe, args);
    run.log = TestSupport::TempDir::Read(run.game / "_ostrevel_" / "zeph.log");
    return run;
}

void WritePlayableGame(const std::filesystem::path& game, const std::vector<std::uint8_t>& entry_code,
                       const std::function<void(std::vector<std::uint8_t>& code)>& edit) {
    TestSupport::ModuleSpec spec;
    // The game patches' sites, the version fingerprint among them, with the entry code beside them.
    spec.segments = TestSupport::GameSiteSegments();
    // The entry code must fit in the first segment after kPlayableEntry, as the copy doesn't grow
    // it. The edit callback runs afterwards and so can change both this code and the sites.
    std::copy(entry_code.begin(), entry_code.end(), spec.segments[0].bytes.begin() + kPlayableEntry);
    if (edit) {
        edit(spec.segments[0].bytes);
    }
    spec.entry = kPlayableEntry;
    spec.imports = {TestSupport::ModuleImport{.nid = Core::Loader::ComputeNid("_exit"), .slot = kPlayableExitSlot}};
    spec.process_params = std::vector<std::uint8_t>(0x48, 0);
    TestSupport::WriteSyntheticGame(game, TestSupport::BuildSelf(spec).bytes);
    PSF psf;
    psf.AddString("TITLE_ID", "CUSA09002");
    if (!psf.Encode(game / "sce_sys" / "param.sfo")) {
        throw std::runtime_error("param.sfo");
    }
}

// Returns the text from the last marker to the end of the log, later lines included, or an empty
// string when there is no marker.
std::string BoundaryLine(const std::string& log) {
    const std::size_t boundary = log.rfind("RUNTIME_GRAPHICS_BOUNDARY ");
    return boundary == std::string::npos ? std::string() : log.substr(boundary);
}

} // namespace EntryTest
