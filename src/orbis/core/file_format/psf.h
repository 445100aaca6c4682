#pragma once
// param.sfo: the platform's small key/value store of application and save-data attributes.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Core::FileSys {
class IFile;
}

enum class PsfValueFormat : u16 {
    Binary = 0x0004,
    Utf8String = 0x0204,
    Integer32 = 0x0404,
};

class PSF {
public:
    struct Entry {
        std::string key;
        PsfValueFormat format;
        u32 max_len;
    };

    static constexpr u32 kMagic = 0x46535000;
    static constexpr u32 kVersion100 = 0x100;
    static constexpr u32 kVersion101 = 0x101;
    static constexpr std::size_t kHeaderSize = 20;
    static constexpr std::size_t kIndexEntrySize = 16;
    // The platform's parameter files are a few KiB; larger sizes come from damaged or sparse
    // files and are refused before anything is allocated.
    static constexpr u64 kMaxFileSize = 0x100000;

    // Fixed room given to values added under these keys.
    static std::optional<u32> MaxSizeOf(std::string_view key);

    bool Open(const std::filesystem::path& host_path);
    bool OpenFromBuffer(std::span<const u8> image);
    bool OpenFromFile(Core::FileSys::IFile& file);
    // Replaces the host file as a whole (written beside it, then renamed over it).
    bool Encode(const std::filesystem::path& host_path);
    // The image Encode writes; nothing when a value does not fit its room.
    std::optional<std::vector<u8>> EncodeToBuffer() const;

    std::optional<std::span<const u8>> GetBinary(std::string_view key) const;
    std::optional<std::string_view> GetString(std::string_view key) const;
    std::optional<s32> GetInteger(std::string_view key) const;

    void AddBinary(std::string key, std::vector<u8> value, bool update = false);
    void AddString(std::string key, std::string value, bool update = false);
    void AddInteger(std::string key, s32 value, bool update = false);
    void AddBinaryU64(std::string key, u64 value);

    const std::vector<Entry>& Entries() const { return entries_; }
    // 100 ns units since 1970-01-01 UTC.
    s64 LastWriteTime() const { return last_write_; }

private:
    std::optional<std::size_t> FindEntry(std::string_view key) const;
    void Clear();

    s64 last_write_ = 0;
    std::vector<Entry> entries_;
    std::map<std::size_t, std::vector<u8>> map_binaries_;
    std::map<std::size_t, std::string> map_strings_;
    std::map<std::size_t, s32> map_integers_;
};

// The game's own param.sfo, created empty on first use.
void InitGameParamSfo();
PSF& GameParamSfo();
