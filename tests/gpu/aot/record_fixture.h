#pragma once
// One WAD record as the record reader tests hand it over, and the failure text of a read.
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/aot/wad_record.h"
#include "support/asset_image.h"

namespace AotTest {

// One record with a bare header behind it, so that bytes past the record still lie in the file.
struct OneRecord {
    std::vector<u8> file;
    Gpu::Aot::WadRecord record;

    OneRecord(u32 kind, std::string name, const std::vector<u8>& payload) {
        TestSupport::WadWriter w;
        record.header = w.Add(kind, name, payload);
        record.payloadSize = payload.size();
        record.name = std::move(name);
        w.Add(0, "tail");
        file = w.bytes;
    }
    template <typename T>
    void Poke(u64 payloadOffset, T value) {
        std::memcpy(file.data() + record.payload() + payloadOffset, &value, sizeof(T));
    }
};

// The text of the exception `run` throws; empty when it returns.
inline std::string ErrorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace AotTest
