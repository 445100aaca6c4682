/*
 * Owns the process-wide prompt state and decides which UI archive the game reads. RedirectUiWad is
 * the entry: its first matching request fixes the cache path, loads the cache, or builds it and
 * loads again, and later requests only repeat the outcome. LoadCache fills the tables once the
 * cache's leading copy of the source and its contents are accepted, then announces them through
 * swapReady. The tables are guarded by one mutex, taken through PromptLock, while the lookups and
 * LoadCache take no lock and rely on their caller.
 */
#include "game/prompts/live/prompt_state.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "game/prompts/label_images.h"
#include "game/prompts/prompt_textures.h"
#include "host/file_open.h"
#include "orbis/core/file_sys/host_path.h"
#include "orbis/common/log.h"

namespace Zeph::PromptModels {

namespace {

// Tells a nested PromptLock that this thread already has the mutex. One flag is enough because it
// stands for a single mutex, the one in State().
thread_local bool t_holds_lock = false;

void ResetRelabelRows(std::array<RelabelTexture, 5>& rows) {
    // Assigning whole rows also empties the pixels and instances and puts appliedVariant back to
    // unknown. The mip counts end at 2 × 2 pixels: 2048 halved ten times, and 512 halved eight
    // times.
    rows = {{
        {"TX2CDFA5F8.F2C4FECB.dds", 2048, 2048, 11, 0, {}, {}, {}},
        {"TX0C09B6DB.7485CA2D.dds", 2048, 2048, 11, 0, {}, {}, {}},
        {"TXF489D97F.2CBA0C02.dds", 2048, 2048, 11, 1, {}, {}, {}},
        {"TX4158CBF9.70725051.dds", 2048, 2048, 11, 2, {}, {}, {}},
        {"TXEACA5E71.B9CB5700.dds", 512, 512, 9, 3, {}, {}, {}},
    }};
}

// Closes the descriptor on every path out.
struct Fd {
    // Negative means nothing is open, so a failed open closes nothing. The struct owns its
    // descriptor and must not be copied, or it would be closed twice.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A single read may return fewer bytes than asked, so it repeats until `size` is reached. The file
// ending early counts as failure; a size of 0 succeeds without reading.
bool ReadExactly(int fd, u8* out, u64 size) {
    while (size != 0) {
        const ssize_t n = ::read(fd, out, std::min<u64>(size, 1u << 24));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                // A signal interrupted the call before any byte arrived, so the same read is tried
                // again.
                continue;
            }
            return false;
        }
        out += n;
        size -= static_cast<u64>(n);
    }
    return true;
}

// The whole cache file, when it is a regular file of at most the budget.
std::optional<std::vector<u8>> ReadCacheFile(const std::filesystem::path& path) {
    int error = 0;
    Fd f{Host::OpenForReading(path, error)};
    struct stat st {};
    // The size is taken from the open descriptor, so it belongs to the file that is read next, and
    // it is bounded before the buffer is allocated.
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<u64>(st.st_size) > kMaxUiWad) {
        return std::nullopt;
    }
    std::vector<u8> bytes(static_cast<size_t>(st.st_size));
    if (!ReadExactly(f.fd, bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    return bytes;
}

// Whether the source archive is byte for byte the copy at the start of the cache: an archive
// changed in place keeps its size, and the game must never read a stale copy of it.
bool SourceMatches(const std::filesystem::path& source, std::span<const u8> copy) {
    int error = 0;
    Fd f{Host::OpenForReading(source, error)};
    if (f.fd < 0) {
        return false;
    }
    // Compares in pieces of at most 1 MiB, so the source is never held in memory whole. A copy of
    // 2.5 MiB takes two full pieces and one of half a MiB.
    std::vector<u8> chunk(std::min<size_t>(copy.size(), 1u << 20));
    for (size_t at = 0; at < copy.size(); at += chunk.size()) {
        const size_t n = std::min(chunk.size(), copy.size() - at);
        if (!ReadExactly(f.fd, chunk.data(), n) || std::memcmp(chunk.data(), copy.data() + at, n) != 0) {
            return false;
        }
    }
    // One more read must find the end of the file; a source that has grown past the copy does not
    // match.
    u8 extra = 0;
    return ::read(f.fd, &extra, 1) == 0;
}

} // namespace

PromptState::PromptState() { ResetRelabelRows(relabelTextures); }

PromptState& State() {
    // Created on first use, which the language makes safe between threads, and at the same address
    // from then on.
    static PromptState state;
    return state;
}

BuilderLinks& Builder() {
    static BuilderLinks links;
    return links;
}

PromptInputs& Inputs() {
    static PromptInputs inputs;
    return inputs;
}

PromptLock::PromptLock() {
    // std::mutex must not be locked twice by one thread. A nested guard therefore leaves owned_
    // false, and only the outermost guard releases the mutex.
    if (!t_holds_lock) {
        State().lock.lock();
        t_holds_lock = true;
        owned_ = true;
    }
}

PromptLock::~PromptLock() { Unlock(); }

// Can be called repeatedly, and the destructor after it does nothing. On a nested guard it has no
// effect: the mutex stays held by the outer guard.
void PromptLock::Unlock() {
    if (owned_) {
        t_holds_lock = false;
        owned_ = false;
        State().lock.unlock();
    }
}

// Takes the mutex again after Unlock. State read before the gap may have changed, so pointers from
// FindPromptTexture should be looked up anew.
void PromptLock::Relock() {
    if (!owned_ && !t_holds_lock) {
        State().lock.lock();
        t_holds_lock = true;
        owned_ = true;
    }
}

bool ThisThreadHoldsPromptLockForTest() { return t_holds_lock; }

// The result points into the textures vector and is valid only until LoadCache replaces that
// vector.
PromptTexture* FindPromptTexture(std::string_view name) {
    for (PromptTexture& t : State().textures) {
        if (t.name == name) {
            return &t;
        }
    }
    return nullptr;
}

RelabelTexture* FindRelabelTexture(std::string_view name) {
    for (RelabelTexture& row : State().relabelTextures) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

bool LoadCache(const std::filesystem::path& source, u64 source_size) {
    PromptState& s = State();
    const BuilderLinks& builder = Builder();
    if (!builder.read_cache) {
        return false;
    }
    const std::optional<std::vector<u8>> file = ReadCacheFile(s.cachePath);
    // The file starts with a full copy of the source, followed by at least 64 bytes more. The
    // length is checked first because the span over the copy relies on it.
    if (!file || file->size() < source_size + 64 ||
        !SourceMatches(source, std::span<const u8>(file->data(), source_size))) {
        return false;
    }
    // Read into a local first, so a refused cache leaves the tables untouched.
    LoadedPromptCache contents;
    if (!builder.read_cache(*file, source_size, contents)) {
        return false;
    }
    s.labelColours = contents.labelColours;
    // The enlarged circle is added from memory when ReplaceCircleTexture painted it. Its 10 mips
    // run from 512 down to 1, and its single region covers the whole image.
    if (!s.circlePixels.empty()) {
        PromptTexture circle;
        circle.name = kCircleTexture;
        circle.width = circle.height = 512;
        circle.mipCount = 10;
        circle.flags = 4;
        circle.baseImage = s.circlePixels;
        PaintXboxBTexture(circle.xboxImage);
        circle.regions.push_back({"circle", 0, 0, 512, 512, false});
        contents.textures.push_back(std::move(circle));
    }
    s.textures = std::move(contents.textures);
    s.texts = std::move(contents.texts);
    s.meshGroups.clear();
    for (const std::string& name : contents.meshGroups) {
        s.meshGroups.try_emplace(name);
    }
    for (PromptTexture& t : s.textures) {
        // Takes up an instance recorded under this name before the table was loaded. It is marked
        // Native, not unknown.
        if (const auto it = s.pendingTextures.find(t.name); it != s.pendingTextures.end()) {
            t.instances.push_back(it->second);
            t.appliedVariant = Native;
        }
    }
    s.ready = true;
    // Stored last and with release order, so a thread that sees true through PromptSwapReady also
    // sees the tables filled above.
    s.swapReady.store(true, std::memory_order_release);
    Common::Log::WriteLine(fmt::format("Prompt models: {} textures, {} meshes with Xbox or keyboard versions, {} texts",
                                       s.textures.size(), s.meshGroups.size(), s.texts.size()));
    return true;
}

bool MakeCache(const std::filesystem::path& source) {
    const BuilderLinks& builder = Builder();
    // cachePath must be set already. Without a linked builder this is false and nothing is
    // written.
    return builder.make_cache && builder.make_cache(source, State().cachePath);
}

std::filesystem::path RedirectUiWad(const std::filesystem::path& host_folder, std::string_view relative) {
    // Tested before the lock, so requests for other files do not wait. The comparison is exact,
    // including case.
    if (relative != kUiWadPath) {
        return {};
    }
    PromptState& s = State();
    PromptLock lock;
    // An empty path marks the first request. It is set before loading and kept on failure, so a
    // failed load is not tried again, and later requests get the same path whatever folder they
    // name.
    if (s.cachePath.empty()) {
        s.cachePath = host_folder / "_ostrevel_" / "textures" / "R_UI.PROMPTS.WAD";
        // The file system finds game files whatever the case of their names on the host.
        const std::filesystem::path source = Core::FileSys::JoinCaseInsensitive(host_folder, relative);
        s.fontWadPath = Core::FileSys::JoinCaseInsensitive(source.parent_path(), "R_LANG_EN.WAD");
        // Every label drawn from now on finds the game font, whichever asks for it first.
        SetPromptFontPath(s.fontWadPath);
        std::error_code error;
        // With the error code a missing source does not throw; the cache is then neither loaded
        // nor built.
        const u64 size = std::filesystem::file_size(source, error);
        if (!error && size != 0 && size < kMaxUiWad) {
            // Builds only after a failed load and loads again only after a successful build, so
            // this line is logged just when a freshly built cache is refused.
            if (!LoadCache(source, size) && MakeCache(source) && !LoadCache(source, size)) {
                Common::Log::WriteLine("Prompt models: could not load the generated R_UI.PROMPTS.WAD");
            }
        }
        // LoadCache has already taken the entries it has textures for, so the rest are dropped,
        // also when loading failed.
        s.pendingTextures.clear();
    }
    return s.ready ? s.cachePath : std::filesystem::path{};
}

bool PromptSwapReady() { return State().swapReady.load(std::memory_order_acquire); }

// Reads and clears in one step, so a change raised at the same moment is not lost and each one is
// reported to a single caller.
bool TakePromptLabelsChanged() { return State().labelsChanged.exchange(false); }

void ResetPromptStateForTest() {
    PromptState& s = State();
    // Locks the mutex directly, so the calling thread must not hold a PromptLock. The builder
    // links and inputs are not reset.
    std::scoped_lock lock{s.lock};
    s.cachePath.clear();
    s.fontWadPath.clear();
    SetPromptFontPath({});
    s.textures.clear();
    s.texts.clear();
    s.pendingTextures.clear();
    s.meshGroups.clear();
    ResetRelabelRows(s.relabelTextures);
    s.circlePixels.clear();
    s.circleHeader.clear();
    s.circlePayload.clear();
    s.ready = false;
    s.swapReady = false;
    s.labelColours = {};
    s.promptTargetGeneration = 0;
    s.variant = Native;
    s.labelsChanged = false;
}

} // namespace Zeph::PromptModels
