// The recipes journal and legacy readers over hostile images: the valid end never passes the
// image, every recipe read back re-encodes to the payload it came from, and the prefix a load keeps
// reads back whole to the same records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/cache/recipe_file.h"
#include "fuzz/support/file_image.h"

namespace {

namespace File = Gpu::RecipeFile;

// Structured inputs become records whose sizes mostly fit their slot counts, so that the walk
// goes deep; the last byte tears the image's tail.
std::string Build(const std::uint8_t* data, std::size_t size) {
    std::string image(File::kJournalHeader.begin(), File::kJournalHeader.end());
    std::size_t i = 0;
    while (i + 4 <= size - 1) {
        const std::uint32_t kind = data[i] % 6;
        const std::uint16_t slots = data[i + 1] % 8;
        const std::size_t extra = data[i + 2];
        const bool lie = (data[i + 3] & 7) == 0;
        i += 4;
        std::string payload;
        if (kind == File::kStage || kind == File::kStageWithFetch) {
            payload.assign(Gpu::Recipe::kHeaderSize + 8 * slots + (kind == File::kStageWithFetch ? 4 * (extra % 16) : 0),
                           '\0');
            std::memcpy(payload.data() + Gpu::Recipe::kSlotCount, &slots, 2);
        } else {
            payload.assign(kind == File::kPipeline ? Gpu::PipelineRecipe::kSize + extra % 3 : extra, '\0');
        }
        const std::size_t take = std::min(payload.size(), size - 1 - i);
        std::memcpy(payload.data() + (payload.size() - take), data + i, take);
        i += take;
        const auto size_field = static_cast<std::uint32_t>(payload.size() + (lie ? extra : 0));
        image.append(reinterpret_cast<const char*>(&kind), 4);
        image.append(reinterpret_cast<const char*>(&size_field), 4);
        image += payload;
    }
    const std::size_t tear = data[size - 1] % 32;
    image.resize(std::max<std::size_t>(File::kJournalHeader.size(), image.size() > tear ? image.size() - tear : 0));
    return image;
}

void Check(const std::string& image) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    if (!File::JournalHeaderValid(bytes)) {
        std::abort();
    }
    const File::JournalContents contents = File::ReadJournal(bytes);
    if (contents.valid_end > bytes.size() || contents.valid_end < File::kJournalHeader.size()) {
        std::abort();
    }
    for (const Gpu::Recipe& r : contents.recipes) {
        if (r.slots.size() != r.SlotCount()) {
            std::abort();
        }
        // A kind-3 record without fetch words reads back as a kind-1 recipe: only the payload
        // is compared.
        const auto payload = r.Payload();
        if (image.find(std::string(payload.begin(), payload.end()), File::kJournalHeader.size()) == std::string::npos) {
            std::abort();
        }
    }
    const File::JournalContents again = File::ReadJournal(bytes.first(static_cast<std::size_t>(contents.valid_end)));
    if (again.valid_end != contents.valid_end || again.recipes != contents.recipes ||
        again.pipelines.size() != contents.pipelines.size() || again.ignored != contents.ignored) {
        std::abort();
    }
    std::string legacy(File::kLegacyHeader.begin(), File::kLegacyHeader.end());
    legacy.append(image, File::kJournalHeader.size());
    const File::LegacyContents old = File::ReadLegacy(
        {reinterpret_cast<const std::uint8_t*>(legacy.data()), legacy.size()});
    if (!old.header_valid || old.records.size() != (legacy.size() - 8) / Gpu::RecipePipeline::kSize) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzSupport::CheckFileImage(data, size, File::kJournalHeader, Build, Check);
}
