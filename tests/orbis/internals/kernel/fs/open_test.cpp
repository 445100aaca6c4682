/*
 * Opens, writes and closes guest paths through the kernel's file calls and checks the returned
 * number, the guest error and what reached the host. The main test is a table run through three
 * registered entries, so that the error conventions are compared on the same input. The rest call
 * the posix functions directly for single rules: truncation, closing, logging and open hooks. All
 * of them rely on the fixture's descriptors 0 to 2 being taken, which makes 3 the first number an
 * open can return.
 */
#include <typeinfo>

#include "fs_fixture.h"
#include "orbis/common/io_file.h"
#include "orbis/core/file_sys/directories.h"
#include "support/log_capture.h"

namespace {

using namespace Libraries::Kernel;
using namespace FsTest;
using Core::FileSys::FileType;

using OpenFn = s32(const char*, s32, u16);
using CloseFn = s32(s32);

// Runs every case through the three entries. On failure the two posix forms return -1 and set the
// guest errno, while the sceKernel form returns the converted code itself.
TEST_F(KernelFs, OpenFlagsModesAndErrors) {
    // The prefix "/savedata0/" has 11 characters, so 244 times 'n' makes a path of exactly 255.
    // The limit is tested on the whole path, not on its last name.
    const std::string long255 = "/savedata0/" + std::string(255 - 11, 'n');
    const std::string long256 = "/savedata0/" + std::string(256 - 11, 'n');
    enum Kind { Error, File, Dir, Pfs, Device };
    struct Case {
        const char* what;
        std::string path;
        s32 flags;
        Kind kind;
        s32 expect; // errno for Error, host access mode for File
        // Null skips the content check, whereas "" demands an empty file.
        const char* content_after = nullptr; // host file afterwards, when checked
    } cases[] = {
        {"read game file", "/app0/data.bin", 0x0, File, 1},
        {"write game file", "/app0/data.bin", 0x1, Error, POSIX_EROFS},
        {"truncate game file", "/app0/data.bin", 0x400, Error, POSIX_EROFS, "0123456789"},
        {"missing", "/app0/missing", 0x0, Error, POSIX_ENOENT},
        {"create on read-only", "/app0/new", 0x201, Error, POSIX_EROFS},
        {"create", "/savedata0/new.bin", 0x201, File, 2, ""},
        {"write-only", "/savedata0/f.txt", 0x1, File, 2, "0123456789"},
        {"read-write", "/savedata0/f.txt", 0x2, File, 3},
        {"read-write truncate", "/savedata0/f.txt", 0x402, File, 3, ""},
        {"read-only truncate", "/savedata0/f.txt", 0x400, File, 1, ""},
        {"append", "/savedata0/f.txt", 0x9, File, 4},
        {"read append", "/savedata0/f.txt", 0xA, File, 5},
        {"truncation wins over append", "/savedata0/f.txt", 0x40A, File, 3, ""},
        {"exclusive on existing", "/savedata0/f.txt", 0xA01, Error, POSIX_EEXIST},
        {"exclusive on new", "/savedata0/excl.bin", 0xA01, File, 2, ""},
        {"access mode 3", "/savedata0/f.txt", 0x3, Error, POSIX_EINVAL},
        {"access mode 3 beats length", long256, 0x3, Error, POSIX_EINVAL},
        {"256 bytes", long256, 0x201, Error, POSIX_ENAMETOOLONG},
        {"255 bytes", long255, 0x201, File, 2},
        {"game folder", "/app0/dir", 0x0, Pfs, 0},
        {"save folder", "/savedata0/sub", 0x0, Dir, 0},
        {"directory flag on a file", "/app0/data.bin", 0x20000, Error, POSIX_ENOTDIR},
        {"folder for writing", "/savedata0/sub", 0x2, Error, POSIX_EISDIR},
        {"folder truncated", "/savedata0/sub", 0x400, Error, POSIX_EISDIR},
        {"device by prefix", "/dev/zero123", 0x0, Device, 0},
        {"unknown device", "/dev/nothing", 0x0, Error, POSIX_ENOENT},
        {"escape by ..", "/savedata0/../escaped.bin", 0x201, Error, POSIX_ENOENT},
        {"not mounted", "/nowhere/x", 0x201, Error, POSIX_ENOENT},
    };
    auto* sce_open = Entry<OpenFn>("sceKernelOpen");
    auto* posix_open = Entry<OpenFn>("open", "libScePosix");
    auto* open = Entry<OpenFn>("open");
    auto* close = Entry<CloseFn>("close");
    ASSERT_TRUE(sce_open && posix_open && open && close);
    auto& handles = Core::FileSys::GetHandleTable();
    for (const auto& c : cases) {
        for (OpenFn* fn : {open, posix_open, sce_open}) {
            // Truncating cases empty this file, and an exclusive create succeeds only while its
            // target is absent. Both are put back before each call, or the second entry would meet
            // what the first one left.
            tmp.Write("save/f.txt", "0123456789");
            std::filesystem::remove(Host("save/excl.bin"));
            GuestErrno = 0;
            const s32 fd = fn(c.path.c_str(), c.flags, 0666);
            if (c.kind == Error) {
                if (fn == sce_open) {
                    EXPECT_EQ(fd, Sce(c.expect)) << c.what;
                } else {
                    EXPECT_EQ(fd, -1) << c.what;
                    EXPECT_EQ(Errno(), c.expect) << c.what;
                }
                // Descriptor 3 is the lowest free number here, so a slot leaked by a failed open
                // would show up there.
                EXPECT_EQ(handles.GetFile(3), nullptr) << c.what << ": a failed open leaves no descriptor";
                continue;
            }
            // Holds in each round only because the previous one closed its descriptor. It is an
            // assertion because the lines below dereference the table entry.
            ASSERT_EQ(fd, 3) << c.what;
            auto file = handles.GetFile(fd);
            EXPECT_TRUE(file->is_opened);
            EXPECT_EQ(file->guest_path, c.path);
            switch (c.kind) {
            case File:
                EXPECT_EQ(file->type, FileType::Regular) << c.what;
                ASSERT_NE(file->file, nullptr) << c.what;
                // The table expects 1 for reading, 2 for writing, 3 for both, 4 for append and 5
                // for reading with append. Flags 0x40A ask for append and truncation together and
                // must give 3, not 5.
                EXPECT_EQ(file->file->HostIoFile()->GetAccessMode(), c.expect) << c.what;
                break;
            case Dir:
            case Pfs:
                EXPECT_EQ(file->type, FileType::Directory) << c.what;
                // Both kinds of folder report the type Directory, so only the class tells them
                // apart: PfsDirectory on the read-only game mount, another one on the save mount.
                EXPECT_EQ(dynamic_cast<Core::Directories::PfsDirectory*>(file->directory.get()) != nullptr,
                          c.kind == Pfs)
                    << c.what;
                break;
            case Device:
                EXPECT_EQ(file->type, FileType::Device) << c.what;
                // "/dev/zero123" has to end up at the zero device although the name goes on after
                // "zero".
                EXPECT_NE(dynamic_cast<Core::Devices::ZeroDevice*>(file->device.get()), nullptr) << c.what;
                break;
            default:
                break;
            }
            EXPECT_EQ(close(fd), 0) << c.what;
        }
        // Runs once per case, after the last of the three entries has closed the file.
        if (c.content_after) {
            // Strips "/app0/" (6 characters) or "/savedata0/" (11), so "/savedata0/new.bin" is
            // read from save/new.bin on the host.
            const std::string rel = c.path.substr(c.path.starts_with("/app0") ? 6 : 11);
            const auto host = Host(c.path.starts_with("/app0") ? "game" : "save") / rel;
            EXPECT_EQ(TestSupport::TempDir::Read(host), c.content_after) << c.what;
        }
    }
    // The host folder above the save mount is where the ".." case would have created its file.
    EXPECT_FALSE(std::filesystem::exists(Host("escaped.bin")));
}

// The flag 0x400 alone empties the file without granting writing: the later write fails with EBADF
// although the truncation itself changed the host file.
TEST_F(KernelFs, ReadOnlyTruncationKeepsTheDescriptorReadOnly) {
    const s32 fd = posix_open("/savedata0/f.txt", 0x400, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(posix_write(fd, "x", 1), -1);
    EXPECT_EQ(Errno(), POSIX_EBADF);
    EXPECT_EQ(TestSupport::TempDir::Read(Host("save/f.txt")), "");
}

TEST_F(KernelFs, CloseRules) {
    auto* close = Entry<CloseFn>("close");
    auto* sce_close = Entry<CloseFn>("sceKernelClose");
    // Descriptor 2 is a standard stream and gives EPERM, unlike a number that is not open, which
    // gives EBADF.
    EXPECT_EQ(close(2), -1);
    EXPECT_EQ(Errno(), POSIX_EPERM);
    EXPECT_EQ(sce_close(2), Sce(POSIX_EPERM));
    EXPECT_EQ(sce_close(-1), Sce(POSIX_EBADF));
    EXPECT_EQ(sce_close(40), Sce(POSIX_EBADF));
    const s32 fd = posix_open("/app0/data.bin", 0, 0);
    EXPECT_EQ(sce_close(fd), 0);
    EXPECT_EQ(sce_close(fd), Sce(POSIX_EBADF));
    // The standard streams' paths hand out new descriptors for the same devices.
    const s32 out = posix_open("/dev/stdout", 1, 0);
    // The closed number is free again and is the lowest one, so the next open returns it.
    EXPECT_EQ(out, fd);
    auto& handles = Core::FileSys::GetHandleTable();
    EXPECT_EQ(handles.GetFile(out)->device, handles.GetFile(1)->device);
}

TEST_F(KernelFs, PerCallLinesAreWrittenAtTheDebugLevelOnly) {
    // Info is the filter of --debug, Debug that of --debug=2.
    for (const auto& [filter, written] : {std::pair{Common::Log::Level::Info, false},
                                         std::pair{Common::Log::Level::Debug, true}}) {
        // The same four calls run under both filters, and each has to succeed both times.
        const std::string log = TestSupport::CaptureLog(
            [&] {
                const s32 fd = posix_open("/savedata0/f.txt", 0, 0);
                EXPECT_EQ(posix_close(fd), 0);
                EXPECT_EQ(posix_mkdir("/savedata0/made", 0755), 0);
                EXPECT_EQ(posix_unlink("/savedata0/sub/x.txt"), 0);
            },
            filter);
        EXPECT_EQ(log.find("Kernel.Fs") != std::string::npos, written) << log;
        // Undoes the mkdir and the unlink, as the second round would otherwise fail with an
        // existing folder and a missing file.
        std::filesystem::remove(Host("save/made"));
        tmp.Write("save/sub/x.txt", "x");
    }
}

TEST_F(KernelFs, OpenHooks) {
    // Static, because the hooks below are lambdas without captures and can reach only variables of
    // static storage. It is cleared as it outlives a single run of the test.
    static std::vector<std::string> events;
    events.clear();
    FileOpenHooks hooks;
    hooks.wad_opened = [](std::string_view path) { events.push_back("wad " + std::string(path)); };
    hooks.menu_loop_opened = [] { events.push_back("menu"); };
    hooks.note_language_file = [](const char* path, std::size_t) { events.push_back("lang " + std::string(path)); };
    SetFileOpenHooks(hooks);
    tmp.Write("game/EXEC/R_LANG_DE.WAD", "w");
    const s32 a = posix_open("/app0/EXEC/R_LANG_DE.WAD", 0, 0);
    // No such file exists, so the open fails, yet the menu hook is still expected to fire.
    const s32 b = posix_open("/app0/MENU_LOOP.bin", 0, 0);
    const s32 c = posix_open("/app0/EXEC/MISSING.WAD", 0, 0);
    posix_open("/savedata0/f.txt", 2, 0);
    // The hooks outlive the calls, so they are taken out before the checks and cannot record opens
    // of later tests.
    SetFileOpenHooks({});
    EXPECT_GE(a, 0);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(c, -1);
    // An archive counts once it is open; one that does not open is none.
    EXPECT_EQ(events, (std::vector<std::string>{"lang /app0/EXEC/R_LANG_DE.WAD", "wad /app0/EXEC/R_LANG_DE.WAD",
                                                "menu"}));
}

} // namespace
