/*
 * Builds a fake memory image of the game in which the patch code finds the bytes it expects.
 * GameSiteSegments collects sites from the patch tables, the start-up batch and the extras'
 * signatures, and lays them into one Image, which rejects contradictions. The finished bytes are
 * then cut into an executable and a writable segment, with a larger data segment behind them.
 * UseGameSites hands the result to a guest program linked above it.
 */
#include "support/game_sites/game_sites.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "app/startup/game_patches.h"
#include "game/patches/extras.h"
#include "game/patches/installer.h"
#include "game/patches/trampoline.h"

namespace TestSupport {

namespace {

// Content of the bytes no site claims. A site may hold this value too, since claims are tracked in
// set_ and not by comparing with the fill.
constexpr std::uint8_t kFill = 0xCC;
constexpr std::uint64_t kSignatures = 0x300000;

class Image {
public:
    Image() : bytes_(kGameSitesCodeSize, kFill), set_(kGameSitesCodeSize, false) {}

    // Sites may overlap as long as they agree: after 48 8B at 0x10, putting 8B 05 at 0x11 passes,
    // while 89 at 0x11 throws.
    void Put(std::uint64_t rva, const std::vector<std::uint8_t>& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::uint64_t at = rva + i;
            if (at >= bytes_.size() || (set_[at] && bytes_[at] != bytes[i])) {
                throw std::logic_error("game sites disagree at " + std::to_string(at));
            }
            bytes_[at] = bytes[i];
            set_[at] = true;
        }
    }
    std::vector<std::uint8_t>& Bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<bool> set_;
};

// A signature's bytes with its wildcards as zeros.
std::vector<std::uint8_t> SignatureBytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(text[i] == '?' ? 0 : static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

void PutS32(std::vector<std::uint8_t>& bytes, std::size_t at, std::int64_t value) {
    const auto v = static_cast<std::int32_t>(value);
    std::memcpy(&bytes[at], &v, 4);
}

} // namespace

std::vector<ModuleSegment> GameSiteSegments() {
    Image image;
    for (const Zeph::Patches::CheckedSite& site : Zeph::Patches::CheckedSitesForTest()) {
        image.Put(site.rva, site.bytes);
    }
    // Every option on, at a resolution wider than 16:9, names every row of the game batch.
    Zeph::Settings all;
    all.resolution = 17; // 2560x1080
    all.fps = 120;
    all.msaa = 4;
    all.skip_intro = true;
    all.skip_videos = true;
    all.cinematics_4k = true;
    // Only the address and the expected bytes of each record are used below, so the callback can
    // return 0 for the address of any float.
    const auto batch = Zeph::BuildGamePatches(all, 0, [](float) { return std::uint64_t{0}; });
    for (const Zeph::Patches::MemoryPatch& record : batch) {
        image.Put(record.rva, record.expected);
    }
    // The extras' signatures, apart from one another; the bloom values' operands aim at data.
    std::uint64_t at = kSignatures;
    const std::vector<const char*> signatures = Zeph::Patches::ExtrasSignaturesForTest();
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        std::vector<std::uint8_t> bytes = SignatureBytes(signatures[i]);
        // The bloom signature is recognised by being last in the list, so that order matters here.
        if (i + 1 == signatures.size()) {
            for (int k = 0; k < 3; ++k) {
                // Operands start at bytes 3, 18 and 33, and each displacement counts from the
                // operand's end. With the signature at 0x300000, the first is 0x400100 - 0x300007
                // = 0x1000F9.
                const std::uint64_t operand = 3 + 15 * k;
                PutS32(bytes, operand,
                       static_cast<std::int64_t>(kBloomValueRva + 4 * k) - static_cast<std::int64_t>(at + operand + 4));
            }
        }
        image.Put(at, bytes);
        at += bytes.size() + 32;
    }
    // The game's variables from kGameSitesVariables on (the frame rate and time, the query
    // parity) are written by the hooks, so that part of the image is writable data.
    std::vector<std::uint8_t>& bytes = image.Bytes();
    ModuleSegment code{.flags = 5, .vaddr = 0, .bytes = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kGameSitesVariables)};
    ModuleSegment variables{.flags = 6, .vaddr = kGameSitesVariables,
                            .bytes = std::vector<std::uint8_t>(bytes.begin() + kGameSitesVariables, bytes.end())};
    // Only the first 0x4000 bytes are stored; memsz extends the segment to kGameSitesDataEnd. The
    // bloom values lie 0x100 bytes into it.
    ModuleSegment data{.flags = 6, .vaddr = kGameSitesCodeSize, .bytes = std::vector<std::uint8_t>(0x4000, 0),
                       .memsz = kGameSitesDataEnd - kGameSitesCodeSize};
    return {std::move(code), std::move(variables), std::move(data)};
}

void UseGameSites(GuestSource& source) {
    source.image_base = kGameSitesProgramBase;
    source.low_segments = GameSiteSegments();
}

} // namespace TestSupport
