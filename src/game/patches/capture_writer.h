#pragma once
// The body of a capture writer thread: the file's magic, then the ring's records in claim order,
// drained in passes until a stop is requested (the records of the last pass included). A file
// that cannot be opened ends the thread at once.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <thread>

#include "orbis/common/types.h"

namespace Zeph::Probes {

// `before_pass()` runs at the start of every pass; `at_end(file, lost)` after the last, with the
// number of records lost to ring laps.
template <typename Ring, typename BeforePass, typename AtEnd>
void WriteCapture(std::stop_token stop, const std::filesystem::path& path, const char (&magic)[8], const Ring& ring,
                  std::chrono::milliseconds pass, BeforePass&& before_pass, AtEnd&& at_end) {
    // Never over an existing file: the name has the second it was made.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wbx"), &std::fclose);
    if (!file) {
        return;
    }
    std::fwrite(magic, 1, sizeof(magic), file.get());
    u64 next = 0;
    u64 lost = 0;
    for (;;) {
        const bool stopping = stop.stop_requested();
        before_pass();
        lost += ring.Drain(next, [&](const typename Ring::Record& record) {
            std::fwrite(record.data(), 1, record.size(), file.get());
        });
        std::fflush(file.get());
        if (stopping) {
            break;
        }
        std::this_thread::sleep_for(pass);
    }
    at_end(file.get(), lost);
}

} // namespace Zeph::Probes
