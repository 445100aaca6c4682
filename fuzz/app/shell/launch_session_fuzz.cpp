// Whatever launch.session holds, the reader takes a record only from a whole file of a known
// version, and the record it takes is written back as the same bytes (a version-1 file as the
// same fields with version 2 and marker 0).
#include <cstdlib>
#include <cstring>

#include "app/shell/launch_session.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const auto parsed = Zeph::ParseLaunchSession({data, size});
    if (!parsed) {
        return 0;
    }
    if (size != Zeph::kLaunchSessionSize && size != Zeph::kLaunchSessionV1Size) {
        std::abort();
    }
    const auto bytes = Zeph::EncodeLaunchSession(*parsed);
    if (std::memcmp(bytes.data(), data, 4) != 0 || std::memcmp(bytes.data() + 8, data + 8, 16) != 0 ||
        bytes[4] != 2 || (size == Zeph::kLaunchSessionSize && std::memcmp(bytes.data(), data, size) != 0)) {
        std::abort();
    }
    if (size == Zeph::kLaunchSessionV1Size && parsed->marker != 0) {
        std::abort();
    }
    const auto again = Zeph::ParseLaunchSession(bytes);
    if (!again || !(*again == *parsed)) {
        std::abort();
    }
    return 0;
}
