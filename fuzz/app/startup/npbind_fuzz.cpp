// Any npbind.dat either gives no IDs or IDs that, written into a well-formed file, read back the same.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup/game_info_files.h"

namespace {

// Takes the IDs the parser finds in the input, writes them into a well-formed file and requires a
// second parse to give the same list in the same order.
std::vector<u8> Encode(const std::vector<std::string>& ids) {
    std::vector<u8> file(128, 0);
    const u8 magic[] = {0xD2, 0x94, 0xA0, 0x18};
    std::copy(std::begin(magic), std::end(magic), file.begin());
    for (int i = 0; i < 8; ++i) {
        file[24 + i] = static_cast<u8>(static_cast<u64>(ids.size()) >> (56 - 8 * i));
    }
    for (const std::string& id : ids) {
        for (int field = 0; field < 4; ++field) {
            // Only the first of the four fields carries the ID and the others have length 0, so a
            // 12-character ID takes 4 + 12 + 3 * 4 + 152 = 180 bytes.
            const std::size_t length = field == 0 ? id.size() : 0;
            file.insert(file.end(), {0x00, 0x10, static_cast<u8>(length >> 8), static_cast<u8>(length)});
            if (field == 0) {
                file.insert(file.end(), id.begin(), id.end());
            }
        }
        file.insert(file.end(), 152, 0);
    }
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const std::vector<std::string> ids = Zeph::ParseNpBind({data, size});
    for (const std::string& id : ids) {
        // Encode stores a length in two bytes, so a longer ID could not make the round trip.
        if (id.empty() || id.size() > 0xFFFF) {
            std::abort();
        }
    }
    if (Zeph::ParseNpBind(Encode(ids)) != ids) {
        std::abort();
    }
    return 0;
}
