#pragma once
// Reading archives back through outside tools (unzip, zstd, Python's zipfile and tarfile, tar),
// so that a fault shared by our writer and a reader of our own cannot hide.
#include <filesystem>
#include <string>
#include <vector>

namespace DiagnosticsTest {

struct Command {
    int status = -1;
    std::string out;
};
// Runs a shell command line; its standard output and exit status.
Command Shell(const std::string& command);

struct Member {
    std::string name;
    std::string mode; // octal
    std::size_t size = 0;
    std::string hex;
};
struct ReadBack {
    bool ok = false;
    std::vector<std::string> entries; // ZIP entry names, one per file
    std::vector<Member> members;
};
// The archive's files in part order, read by the Python reader.
ReadBack ReadArchive(const std::vector<std::filesystem::path>& files);

std::string Hex(const std::string& bytes);
// A member's bytes from the reader's hex.
std::string Unhex(const std::string& hex);

// The ZEPH-*.zip files of a folder, sorted by name.
std::vector<std::filesystem::path> ArchivesIn(const std::filesystem::path& folder);

} // namespace DiagnosticsTest
