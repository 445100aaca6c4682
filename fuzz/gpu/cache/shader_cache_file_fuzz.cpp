// The cache-file reader over hostile images: it never reads past the image, indexes only stored
// bytes that lie inside it, decodes every indexed record to nothing or exactly its raw size, and
// the prefix it keeps after a cut-back loads whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zstd.h>

#include "gpu/cache/shader_cache_file.h"
#include "fuzz/support/file_image.h"

namespace {

namespace File = Gpu::ShaderCacheFile;

// Structured inputs become well-formed records (their payloads compressed here) so that the walk
// goes deep; the last byte then tears the image's tail.
std::string Build(const std::uint8_t* data, std::size_t size) {
    std::string image(File::kFileHeader.begin(), File::kFileHeader.end());
    std::size_t i = 0;
    while (i + 4 <= size - 1) {
        const std::uint8_t kind = data[i] % 7;
        const std::uint8_t sub = data[i + 1] % 3;
        const std::uint8_t id = data[i + 2];
        const std::size_t len = std::min<std::size_t>(data[i + 3], size - 1 - (i + 4));
        i += 4;
        const std::string payload(reinterpret_cast<const char*>(data + i), len);
        i += len;
        std::string stored;
        if (kind == File::kDictionary) {
            stored = payload;
        } else {
            stored.resize(ZSTD_compressBound(payload.size()));
            const std::size_t n = ZSTD_compress(stored.data(), stored.size(), payload.data(), payload.size(), 1);
            stored.resize(ZSTD_isError(n) ? 0 : n);
        }
        // Raw size off by the sub byte now and then, as a lying header would be.
        const auto raw = static_cast<std::uint32_t>(payload.size() + (sub == 2 ? 8 : 0));
        const auto header = File::EncodeRecordHeader(
            {id, id, kind, sub, raw, static_cast<std::uint32_t>(stored.size())});
        image.append(reinterpret_cast<const char*>(header.data()), header.size());
        image += stored;
    }
    const std::size_t tear = data[size - 1] % 64;
    image.resize(std::max(File::kFileHeader.size(), image.size() > tear ? image.size() - tear : 0));
    return image;
}

void Check(const std::string& image) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    File::Tables tables;
    const std::uint64_t end = File::LoadRecords(bytes, tables);
    if (end > bytes.size() || end < File::kFileHeader.size()) {
        std::abort();
    }
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    for (std::uint32_t kind = 0; kind < 2; ++kind) {
        const auto& slot = *tables.slots[kind];
        for (const auto& [id, e] : tables.index[kind]) {
            if (e.offset + e.stored_size > end) {
                std::abort();
            }
            const auto out = File::DecodeRecord(dctx, bytes.subspan(e.offset, e.stored_size), e.raw_size, slot.id,
                                                slot.ddict.get());
            if (!out.empty() && out.size() != e.raw_size) {
                std::abort();
            }
        }
    }
    ZSTD_freeDCtx(dctx);
    if (end < bytes.size()) {
        File::Tables again;
        if (File::LoadRecords(bytes.first(end), again) != end || again.index[0].size() != tables.index[0].size() ||
            again.index[1].size() != tables.index[1].size() || again.stage_keys != tables.stage_keys) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzSupport::CheckFileImage(data, size, File::kFileHeader, Build, Check);
}
