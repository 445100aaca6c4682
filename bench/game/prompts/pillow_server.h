#pragma once
// A python3 process (Pillow from python3-pil) that runs a script's timed work once per request and
// answers with its own seconds, so that the hand-over between the processes is not counted.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace Bench {

class PillowServer {
public:
    // `script` reads requests, one line each, from stdin and prints the seconds of each round.
    PillowServer(const std::filesystem::path& script, const std::string& arguments, const std::filesystem::path& fifo) {
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            return;
        }
        const std::string command = "/usr/bin/python3 " + script.string() + " " + arguments + " < " + fifo.string();
        times_ = popen(command.c_str(), "r");
        requests_ = times_ != nullptr ? std::fopen(fifo.c_str(), "w") : nullptr;
    }
    ~PillowServer() {
        if (requests_ != nullptr) {
            std::fclose(requests_);
        }
        if (times_ != nullptr) {
            pclose(times_);
        }
    }
    PillowServer(const PillowServer&) = delete;
    PillowServer& operator=(const PillowServer&) = delete;

    bool Started() const { return requests_ != nullptr; }

    // One round's seconds; 0 when the process gave no answer.
    double Round() {
        std::fputs("go\n", requests_);
        std::fflush(requests_);
        double seconds = 0;
        return std::fscanf(times_, "%lf", &seconds) == 1 ? seconds : 0.0;
    }

private:
    FILE* times_ = nullptr;
    FILE* requests_ = nullptr;
};

} // namespace Bench
