#pragma once
// Runs a copy of the built runtime executable as a child process.
#include <filesystem>
#include <string>
#include <vector>

namespace EntryTest {

struct Outcome {
    int exit_code = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
    bool timed_out = false; // killed after the deadline
};

// Copies the built executable into `folder` (so that folder is its executable folder) and returns
// the copy's path.
std::filesystem::path InstallCopy(const std::filesystem::path& folder);

// Runs `program` with `args` and no display; `keep_fds` stay open in the child. A child still
// running after a generous deadline (60 s) is killed.
Outcome RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<int>& keep_fds = {});

} // namespace EntryTest
