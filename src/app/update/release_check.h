#pragma once
// The release check at a normal start: ask the release service for its latest release, offer a
// newer one through a child copy of the program, and on Yes download, verify, install and restart.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/entry/release_check.h"
#include "orbis/common/types.h"

namespace Zeph::Update {

// {major, minor, patch, stage (0 alpha, 1 beta, 2 rc, 3 release), stage number}; compared field
// by field.
using Version = std::array<s32, 5>;

// "v1.2", "v1.2.3", "v1.2.3-beta", "v1.2.3-rc.4": at most six digits per number.
std::optional<Version> ParseVersion(std::string_view text);

// The release asset this platform installs.
inline constexpr std::string_view kAssetName = "ZEPHostrevel-Linux-x86_64.zip";
inline constexpr u64 kMaxAssetSize = 134'217'728;
inline constexpr u64 kMaxDocumentSize = 1'048'576;

// A release that qualifies for an offer.
struct Release {
    std::string tag;
    std::string digest; // "sha256:" and 64 lower-case hexadecimal digits
    u64 size = 0;       // 1 to kMaxAssetSize
};

// The release a latest-release document offers: nothing when the document is no JSON object, has
// no asset of kAssetName, or the first such asset has an unusable size or digest. A member of
// another JSON type than expected throws.
std::optional<Release> QualifyRelease(std::string_view document);

// The latest-release document's whole time-out: every start waits for it.
inline constexpr u32 kDocumentTimeoutMs = 3'000;
// The archive's stall bound and whole time-out.
inline constexpr u32 kAssetOperationMs = 30'000;
inline constexpr u32 kAssetTotalMs = 180'000;

// Where the release service is and how long its transfers may take. The program uses only the
// values fixed at build time; tests fill in their own server and certificate, and time-outs a
// loaded machine's handshake cannot reach where the time-out is not what they check.
struct ReleaseService {
    std::string api_host;   // "host" or "host:port"
    std::string web_host;
    std::string repository; // "owner/name"
    std::filesystem::path trusted_certificates; // empty: the system's store
    u32 document_ms = kDocumentTimeoutMs;
    u32 asset_operation_ms = kAssetOperationMs;
    u32 asset_total_ms = kAssetTotalMs;
    bool Configured() const { return !api_host.empty() && !web_host.empty() && !repository.empty(); }
};
// The build's release service; not configured unless the build set all three.
ReleaseService BuiltInReleaseService();

// game folder / "_ostrevel_/settings/skipped-release.txt": the tag the player declined.
std::filesystem::path SkipFilePath(const std::filesystem::path& game_folder);

// True when the process is to end now (an update was installed and started, or the offer child's
// answer ends the run); false when the start goes on. Throws on failures before the answer.
bool Check(const std::filesystem::path& executable_folder, const std::filesystem::path& game_folder,
           const Version& running, const ReleaseService& service);

// The entry's release check: the built-in service, the running version parsed.
class ServiceReleaseCheck final : public ReleaseCheck {
public:
    bool Check(const std::filesystem::path& executable_folder, const std::filesystem::path& game_folder,
               std::string_view running_version) override;
};

} // namespace Zeph::Update
