/*
 * Runs outside programs through the shell and turns their output into values that tests can
 * compare. ReadArchive passes its file list to a Python script by way of Shell and parses the
 * tab-separated lines that come back.
 */
#include "diagnostics/archive_tools.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>

#include <fmt/format.h>

namespace DiagnosticsTest {

Command Shell(const std::string& command) {
    Command result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A child ended by a signal has no exit code and gets -1, the same value a failed popen
    // leaves.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ReadBack ReadArchive(const std::vector<std::filesystem::path>& files) {
    std::string command = "python3 " ZEPH_SOURCE_DIR "/tests/diagnostics/read_archive.py";
    for (const std::filesystem::path& f : files) {
        command += fmt::format(" '{}'", f.string());
    }
    const Command c = Shell(command);
    ReadBack back;
    back.ok = c.status == 0;
    std::istringstream lines(c.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            fields.push_back(field);
        }
        if (fields.size() == 2 && fields[0] == "entry") {
            back.entries.push_back(fields[1]);
        } else if (fields.size() >= 4 && fields[0] == "member") {
            // getline yields no field after a closing tab, so a member without bytes may arrive as
            // four fields and gets an empty hex.
            back.members.push_back({fields[1], fields[2], std::stoul(fields[3]), fields.size() > 4 ? fields[4] : ""});
        }
    }
    return back;
}

std::string Unhex(const std::string& hex) {
    std::string bytes;
    // The bound stops before an unpaired last digit: "abc" gives the single byte 0xAB.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

std::vector<std::filesystem::path> ArchivesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("ZEPH-") && name.ends_with(".zip")) {
            out.push_back(e.path());
        }
    }
    // Directory order is unspecified, so sorting is what makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace DiagnosticsTest
