#pragma once
// What the updater's tests share: a snapshot of a folder tree to show that a failure changed
// nothing, and the files of a typical release.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/update/archive.h"

namespace UpdateTest {

struct FileState {
    std::string content; // a link's target for a link
    unsigned mode = 0;   // permission bits
    bool link = false;
    bool operator==(const FileState&) const = default;
};
// Every file, link and folder below `root` by relative path (folders with an empty content).
std::map<std::string, FileState> Snapshot(const std::filesystem::path& root);

// An executable file with `content`.
void WriteExecutable(const std::filesystem::path& path, const std::string& content);

Zeph::Update::ArchiveFile File(const std::string& name, const std::string& content);

// Names in `folder` that an install leaves behind on failure: staging folders and the backup.
std::vector<std::string> Leftovers(const std::filesystem::path& folder);

} // namespace UpdateTest
