// The trophy package reader over arbitrary bytes, looking up a name the input chooses and the
// first icon name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/overlay_screens/trophy_table.h"
#include "fuzz/support/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSupport::MemoryFile file(data, size);
    Zeph::TrophiesUi::ReadPackageEntry(file, "TROP000.PNG");
    if (size > 12) {
        FuzzSupport::MemoryFile again(data, size);
        Zeph::TrophiesUi::ReadPackageEntry(again, std::string_view(reinterpret_cast<const char*>(data) + size - 12, 12));
    }
    return 0;
}
