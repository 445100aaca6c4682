/*
 * Checks which names the host layer opens and what it reports when it refuses. The functions under
 * test treat links differently: opening for reading follows them and judges the target, reading a
 * kept file follows them only while they stay inside its folder, and the no-follow open refuses a
 * link at the final name. The tests build real files, links, FIFOs and a socket in a temporary
 * folder. Failures come back through an out parameter, as an errno value or the layer's own
 * kNotRegularFile.
 */
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "host/file_open.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A FIFO with no writer would block a plain open for reading forever; it, devices and sockets
// are refused at once, while files and folders open.
TEST(HostFileOpen, ReadingTakesFilesAndFoldersOnly) {
    TestSupport::TempDir tmp;
    const fs::path file = tmp.Write("file", "bytes");
    const fs::path fifo = tmp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socket_path = tmp.path() / "sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    // Binding is what creates the socket's name in the file system; nothing has to listen or
    // connect, since only the name is used.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    fs::create_symlink(fifo, tmp.path() / "link_to_fifo");
    struct Case {
        fs::path path;
        int error; // 0: opens
    } cases[] = {
        {file, 0},
        {tmp.path(), 0},
        {fifo, Host::kNotRegularFile},
        {tmp.path() / "link_to_fifo", Host::kNotRegularFile},
        {"/dev/zero", Host::kNotRegularFile},
        {socket_path, ENXIO}, // the host refuses opening a socket by name
        {tmp.path() / "missing", ENOENT},
    };
    for (const Case& c : cases) {
        int error = 0;
        const int fd = Host::OpenForReading(c.path, error);
        if (c.error == 0) {
            EXPECT_GE(fd, 0) << c.path;
            // The descriptor blocks again like any other.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1) << c.path;
            EXPECT_EQ(error, c.error) << c.path;
        }
    }
    ::close(listener);
    int error = 0;
    EXPECT_EQ(Host::OpenForReading(fifo, error), -1);
    // For kNotRegularFile the text is made of the path and the reason; the "open" passed in does
    // not appear in it.
    EXPECT_EQ(Host::OpenFailureText("open", fifo, error), fifo.string() + " is not a regular file");
}

// A file of the runtime's own folders is read only as a regular file within its size, reached
// through no link out of the folder; links that stay inside are followed.
TEST(HostFileOpen, KeptFilesAreRegularFilesInsideTheirFolderWithinTheirSize) {
    TestSupport::TempDir tmp;
    const fs::path folder = tmp.path() / "kept";
    const fs::path file = tmp.Write("kept/file", "bytes");
    tmp.Write("outside", "secret");
    fs::create_directories(folder / "sub");
    fs::create_symlink(file, folder / "link_inside");
    // The link's text is relative and resolves from the folder holding the link, so it lands on
    // the file beside "kept".
    fs::create_symlink("../outside", folder / "link_out");
    // This link leads back to the folder itself, so kept/sub/loop_back/file resolves to kept/file,
    // which is still inside.
    fs::create_symlink(tmp.path() / "kept", folder / "sub" / "loop_back");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // The limit is inclusive: the five bytes of "bytes" pass with a max of 5 and fail with 4. The
    // link out gets 64, more than its target holds, so its EXDEV cannot be a matter of size.
    struct Case {
        fs::path path;
        std::uint64_t max;
        int error; // 0: read
        const char* why;
    } cases[] = {
        {file, 5, 0, ""},
        {folder / "link_inside", 5, 0, ""},
        {folder / "sub" / "loop_back" / "file", 5, 0, ""},
        {file, 4, EFBIG, "is larger than 4 bytes"},
        {folder / "sub", 5, Host::kNotRegularFile, "is not a regular file"},
        {folder / "fifo", 5, Host::kNotRegularFile, "is not a regular file"},
        {folder / "link_out", 64, EXDEV, "is a link out of"},
        {folder / "missing", 5, ENOENT, "is not there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::vector<std::uint8_t> bytes;
        int error = 0;
        std::string why;
        const bool read = Host::ReadKeptFile(c.path, folder, c.max, bytes, error, why);
        EXPECT_EQ(read, c.error == 0);
        if (read) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "bytes");
        } else {
            EXPECT_EQ(error, c.error);
            // The message starts with the path as the caller gave it, even where that path is a
            // link.
            EXPECT_TRUE(why.starts_with(c.path.string())) << why;
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

TEST(HostFileOpen, WritingNeverFollowsALinkAtTheName) {
    TestSupport::TempDir tmp;
    const fs::path outside = tmp.Write("outside/target", "kept");
    const fs::path link = tmp.path() / "inside" / "zeph.log";
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside, link);
    int error = 0;
    // The target exists and can be written, so a plain open with these flags would succeed and
    // append to it; the ELOOP comes from the link alone.
    EXPECT_EQ(Host::OpenNoFollow(link, O_WRONLY | O_APPEND | O_CREAT, 0644, error), -1);
    EXPECT_EQ(error, ELOOP);
    EXPECT_EQ(Host::OpenFailureText("open", link, error), link.string() + " is a symbolic link; it is not written through");
    EXPECT_EQ(TestSupport::TempDir::Read(outside), "kept");

    // An ordinary new name in the same folder opens, which rules out the folder or O_CREAT as the
    // cause of the refusal above.
    const int fd = Host::OpenNoFollow(tmp.path() / "inside" / "plain.log", O_WRONLY | O_CREAT, 0644, error);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

} // namespace
