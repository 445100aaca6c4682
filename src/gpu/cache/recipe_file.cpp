/*
 * Decodes the recipes journal and the legacy pipeline file from bytes in memory, and encodes
 * single journal records. ReadJournal steps from record to record by their stated sizes and hands
 * stage payloads to ParseStage; valid_end follows the last record accepted, which tells the caller
 * where to cut the file and append. The caller checks JournalHeaderValid before ReadJournal,
 * whereas ReadLegacy tests its own header.
 */
#include "gpu/cache/recipe_file.h"

#include <algorithm>
#include <cstring>

namespace Gpu::RecipeFile {

namespace {

std::uint32_t Read32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool StartsWith(std::span<const std::uint8_t> file, const std::array<std::uint8_t, 8>& header) {
    return file.size() >= header.size() && std::equal(header.begin(), header.end(), file.begin());
}

// A stage record: the header, n slot words and, for kind 3, whole fetch words. False when the
// size does not fit (which stops the reading); a record shorter than a header never gets here.
bool ParseStage(std::uint32_t kind, std::span<const std::uint8_t> payload, Recipe& out) {
    std::memcpy(out.header.data(), payload.data(), Recipe::kHeaderSize);
    // The count comes from the header just copied, so it is untrusted until the payload is seen to
    // hold that many slot words.
    const std::uint64_t n = out.SlotCount();
    const std::uint64_t slot_end = Recipe::kHeaderSize + 8 * n;
    if (payload.size() < slot_end) {
        return false;
    }
    // Kind 1 must end right after its slots. For kind 3 a multiple of 4 is enough, because
    // slot_end is one itself: 236 bytes with two slots leave 236 - 216 = 20 bytes, five fetch
    // words.
    if (kind == kStage ? payload.size() != slot_end : payload.size() % 4 != 0) {
        return false;
    }
    out.slots.resize(n);
    if (n > 0) {
        std::memcpy(out.slots.data(), payload.data() + Recipe::kHeaderSize, 8 * n);
    }
    out.fetch_words.resize((payload.size() - slot_end) / 4);
    if (!out.fetch_words.empty()) {
        std::memcpy(out.fetch_words.data(), payload.data() + slot_end, out.fetch_words.size() * 4);
    }
    return true;
}

} // namespace

bool JournalHeaderValid(std::span<const std::uint8_t> file) {
    return StartsWith(file, kJournalHeader);
}

JournalContents ReadJournal(std::span<const std::uint8_t> whole) {
    JournalContents out;
    // A record that crosses the limit now looks torn and ends the walk like any other.
    const auto file = whole.first(static_cast<std::size_t>(std::min<std::uint64_t>(whole.size(), kMaxJournalLength)));
    std::uint64_t pos = kJournalHeader.size();
    // The subtraction is unsigned and would wrap for a file shorter than its header, which is why
    // the header has to be checked first. Inside the loop pos never passes the end.
    while (file.size() - pos >= kRecordHeaderSize) {
        const std::uint32_t kind = Read32(file.data() + pos);
        const std::uint32_t size = Read32(file.data() + pos + 4);
        // Compares the size with what is left instead of adding it to pos, so a huge size cannot
        // overflow.
        if (size >= kMaxPayload || file.size() - pos - kRecordHeaderSize < size) {
            break;
        }
        const auto payload = file.subspan(static_cast<std::size_t>(pos + kRecordHeaderSize), size);
        if ((kind == kStage || kind == kStageWithFetch) && size >= Recipe::kHeaderSize) {
            Recipe r;
            if (!ParseStage(kind, payload, r)) {
                break;
            }
            // A stage without fetch shader that names a fetch hash cannot be compiled again.
            if (kind == kStage && r.FetchHash() != 0) {
                ++out.ignored;
            } else {
                out.recipes.push_back(std::move(r));
            }
        } else if (kind == kPipeline && size >= PipelineRecipe::kSize) {
            // Bytes of a longer payload beyond the first 144 are passed over.
            out.pipelines.push_back(PipelineRecipe::FromBytes(payload.first<PipelineRecipe::kSize>()));
        } else {
            ++out.ignored;
        }
        // Ignored records advance valid_end as well, so cutting the file there keeps them.
        pos += kRecordHeaderSize + size;
        out.valid_end = pos;
    }
    return out;
}

std::vector<std::uint8_t> EncodeRecord(std::uint32_t kind, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(kRecordHeaderSize + payload.size());
    // The size field has 32 bits. Callers keep payloads below kMaxPayload, or the reader would
    // stop at the record.
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::memcpy(out.data(), &kind, 4);
    std::memcpy(out.data() + 4, &size, 4);
    if (!payload.empty()) {
        std::memcpy(out.data() + kRecordHeaderSize, payload.data(), payload.size());
    }
    return out;
}

LegacyContents ReadLegacy(std::span<const std::uint8_t> file) {
    LegacyContents out;
    out.header_valid = StartsWith(file, kLegacyHeader);
    if (!out.header_valid) {
        return out;
    }
    const std::uint64_t readable = std::min<std::uint64_t>(file.size(), kMaxJournalLength);
    out.complete = readable == file.size();
    // The division drops a short tail: 300 bytes after the header give 2 records and leave 28
    // bytes unread. Such a tail does not clear complete.
    const auto count = static_cast<std::size_t>((readable - kLegacyHeader.size()) / RecipePipeline::kSize);
    out.records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.records.push_back(RecipePipeline::FromBytes(
            file.subspan(kLegacyHeader.size() + i * RecipePipeline::kSize).first<RecipePipeline::kSize>()));
    }
    return out;
}

} // namespace Gpu::RecipeFile
