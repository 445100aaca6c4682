// Any image the reader accepts must write back and read again to the same entries.
#include <cstdlib>

#include "orbis/core/file_format/psf.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    PSF psf;
    if (!psf.OpenFromBuffer({data, size})) {
        if (!psf.Entries().empty()) {
            std::abort();
        }
        return 0;
    }
    const auto image = psf.EncodeToBuffer();
    if (!image) {
        return 0; // a key table beyond 64 KiB cannot be written
    }
    PSF again;
    if (!again.OpenFromBuffer(*image) || again.Entries().size() != psf.Entries().size()) {
        std::abort();
    }
    for (const auto& entry : psf.Entries()) {
        if (again.GetString(entry.key) != psf.GetString(entry.key) ||
            again.GetInteger(entry.key) != psf.GetInteger(entry.key)) {
            std::abort();
        }
    }
    return 0;
}
