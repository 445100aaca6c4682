// Whatever the update archive holds, the reader returns files whose sizes respect the caps, or
// throws its own runtime error; it never reads outside the bytes it was given.
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "app/update/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    // A copy of exactly the input's length, so that any read past it is caught.
    const std::vector<u8> bytes(data, data + size);
    try {
        const std::vector<Zeph::Update::ArchiveFile> files = Zeph::Update::ReadArchive(bytes);
        u64 total = 0;
        for (const Zeph::Update::ArchiveFile& f : files) {
            total += f.data.size();
            if (!f.name.empty() && f.name.back() == '/') {
                std::abort(); // folders are left out
            }
        }
        if (total > Zeph::Update::kMaxUnpackedTotal) {
            std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
