// An archive of any bytes: ReadWad either indexes it or fails with a message, and every record it
// indexed is found inside the archive.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "game/prompts/wad.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> archive(data, size);
    Zeph::PromptModels::WadRecords records;
    try {
        records = Zeph::PromptModels::ReadWad(archive);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const auto& [name, record] : records) {
        const auto payload = Zeph::PromptModels::FindRecord(archive, records, name, 0);
        if (payload.data() < data || payload.data() + payload.size() > data + size || payload.size() != record.size) {
            __builtin_trap();
        }
        try {
            // Another kind (never 0, which accepts any) is refused.
            Zeph::PromptModels::FindRecord(archive, records, name, record.kind == 1 ? 2 : record.kind ^ 1);
            __builtin_trap();
        } catch (const std::runtime_error&) {
        }
    }
    try {
        Zeph::PromptModels::FindRecord(archive, records, "no such record", 0);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
