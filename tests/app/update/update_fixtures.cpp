/*
 * Captures a folder tree as comparable values and writes small program files, so that a test can
 * take one snapshot before an update, one after, and compare the maps.
 */
#include "update_fixtures.h"

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace UpdateTest {

namespace fs = std::filesystem;

std::map<std::string, FileState> Snapshot(const fs::path& root) {
    std::map<std::string, FileState> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // lstat describes a link itself, where stat would follow it and fail on a dangling one.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        FileState state;
        // Drops the file type and keeps set-id and sticky bits: 0100755 becomes 0755.
        state.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            state.link = true;
            state.content = fs::read_symlink(it->path()).string();
        } else if (S_ISREG(st.st_mode)) {
            state.content = TestSupport::TempDir::Read(it->path());
        }
        out[fs::relative(it->path(), root).string()] = state;
    }
    return out;
}

void WriteExecutable(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // Set explicitly because fopen creates files without execute permission.
    fs::permissions(path, fs::perms(0755));
}

Zeph::Update::ArchiveFile File(const std::string& name, const std::string& content) {
    return {name, std::vector<u8>(content.begin(), content.end())};
}

std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Staging folders match by prefix since their names vary; only direct children of the
        // folder are examined.
        if (name.starts_with(".zeph-update-") || name == "zeph.update.old") {
            out.push_back(name);
        }
    }
    return out;
}

} // namespace UpdateTest
