#include "orbis/core/file_format/psf.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/file_replace.h"
#include "host/error.h"
#include "orbis/common/assert.h"
#include "orbis/common/io_file.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/file.h"

namespace {

struct MaxSize {
    std::string_view key;
    u32 max_len;
};

constexpr std::array<MaxSize, 10> kMaxSizeTable{{
    {"ACCOUNT_ID", 8},
    {"CATEGORY", 4},
    {"DETAIL", 1024},
    {"FORMAT", 4},
    {"MAINTITLE", 128},
    {"PARAMS", 1024},
    {"SAVEDATA_BLOCKS", 8},
    {"SAVEDATA_DIRECTORY", 32},
    {"SUBTITLE", 128},
    {"TITLE_ID", 12},
}};

// Reads little-endian numbers from an image, every access checked against its size.
class Reader {
public:
    explicit Reader(std::span<const u8> bytes) : bytes_(bytes) {}
    std::size_t size() const { return bytes_.size(); }
    bool Has(std::size_t offset, std::size_t count) const {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }
    template <typename T>
    T Get(std::size_t offset) const {
        T value{};
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }
    std::span<const u8> Span(std::size_t offset, std::size_t count) const { return bytes_.subspan(offset, count); }

private:
    std::span<const u8> bytes_;
};

template <typename T>
void Put(std::vector<u8>& out, std::size_t offset, T value) {
    std::memcpy(out.data() + offset, &value, sizeof(T));
}

std::unique_ptr<PSF> g_game_param_sfo;
std::mutex g_game_param_sfo_mutex;

} // namespace

std::optional<u32> PSF::MaxSizeOf(std::string_view key) {
    for (const auto& row : kMaxSizeTable) {
        if (row.key == key) {
            return row.max_len;
        }
    }
    return std::nullopt;
}

void PSF::Clear() {
    entries_.clear();
    map_binaries_.clear();
    map_strings_.clear();
    map_integers_.clear();
}

bool PSF::OpenFromBuffer(std::span<const u8> image) {
    Clear();
    const Reader in{image};
    if (in.size() < kHeaderSize) {
        return false;
    }
    const u32 magic = in.Get<u32>(0);
    const u32 version = in.Get<u32>(4);
    const u32 key_table = in.Get<u32>(8);
    const u32 data_table = in.Get<u32>(12);
    const u32 count = in.Get<u32>(16);
    if (magic != kMagic) {
        LOG_ERROR(Core, "Invalid PSF magic number");
        return false;
    }
    if (version != kVersion100 && version != kVersion101) {
        LOG_ERROR(Core, "Unsupported PSF version: 0x{:08x}", version);
        return false;
    }
    if (key_table < kHeaderSize || data_table < key_table || in.size() < data_table ||
        (key_table - kHeaderSize) / kIndexEntrySize < count) {
        return false;
    }
    const std::size_t key_table_size = data_table - key_table;
    const std::size_t data_table_size = in.size() - data_table;

    bool ok = true;
    for (u32 i = 0; i < count && ok; ++i) {
        const std::size_t index = kHeaderSize + kIndexEntrySize * i;
        const u16 key_offset = in.Get<u16>(index);
        const auto format = static_cast<PsfValueFormat>(in.Get<u16>(index + 2));
        const u32 used = in.Get<u32>(index + 4);
        u32 max_len = in.Get<u32>(index + 8);
        const u32 data_offset = in.Get<u32>(index + 12);
        if (key_offset >= key_table_size || data_offset > data_table_size || used > data_table_size - data_offset) {
            ok = false;
            break;
        }
        const auto key_bytes = in.Span(key_table + key_offset, key_table_size - key_offset);
        const auto nul = std::find(key_bytes.begin(), key_bytes.end(), u8{0});
        if (nul == key_bytes.end()) {
            ok = false;
            break;
        }
        const auto value = in.Span(data_table + data_offset, used);
        const std::size_t at = entries_.size();
        // A value's room is at least what it uses, so the object can be written back, and at most
        // what the data table holds, so writing it back never allocates more than was read.
        max_len = std::clamp<u32>(max_len, used, static_cast<u32>(data_table_size - data_offset));
        switch (format) {
        case PsfValueFormat::Integer32:
            if (used != 4) {
                ok = false;
                break;
            }
            map_integers_[at] = static_cast<s32>(in.Get<u32>(data_table + data_offset));
            break;
        case PsfValueFormat::Utf8String: {
            const auto end = std::find(value.begin(), value.end(), u8{0});
            if (end == value.end()) {
                ok = false;
                break;
            }
            map_strings_[at] = std::string(value.begin(), end);
            break;
        }
        case PsfValueFormat::Binary:
            map_binaries_[at] = std::vector<u8>(value.begin(), value.end());
            break;
        default:
            ok = false;
            break;
        }
        if (ok) {
            entries_.push_back(Entry{std::string(key_bytes.begin(), nul), format, max_len});
        }
    }
    if (!ok) {
        // Half an image is no usable file: nothing of it is kept.
        Clear();
    }
    return ok;
}

bool PSF::Open(const std::filesystem::path& host_path) {
    if (std::filesystem::exists(host_path)) {
        const auto file_time = std::filesystem::last_write_time(host_path);
        const auto sys_time = std::chrono::file_clock::to_sys(file_time);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sys_time.time_since_epoch());
        last_write_ = seconds.count() * 10'000'000;
    }
    Common::IoFile file{host_path, 1, 0, 3};
    if (!file.IsOpen()) {
        return false;
    }
    const u64 size = file.GetSize();
    if (size > kMaxFileSize) {
        LOG_ERROR(Core, "param.sfo of {} bytes refused: {} is over {} bytes", size, host_path.string(), kMaxFileSize);
        return false;
    }
    std::vector<u8> bytes(size, 0);
    const u64 read = size == 0 ? 0 : file.ReadRaw(bytes.data(), size);
    file.Close();
    if (read != size) {
        return false;
    }
    return OpenFromBuffer(bytes);
}

bool PSF::OpenFromFile(Core::FileSys::IFile& file) {
    const u64 size = file.Size();
    if (size > kMaxFileSize) {
        LOG_ERROR(Core, "param.sfo of {} bytes refused: over {} bytes", size, kMaxFileSize);
        return false;
    }
    std::vector<u8> bytes(size, 0);
    if (size > 0) {
        const s64 read = file.ReadRaw(bytes.data(), size);
        if (read < 0 || static_cast<u64>(read) != size) {
            return false;
        }
    }
    return OpenFromBuffer(bytes);
}

std::optional<std::vector<u8>> PSF::EncodeToBuffer() const {
    const std::size_t n = entries_.size();
    const std::size_t key_table = kHeaderSize + kIndexEntrySize * n;
    std::vector<u8> out(key_table, 0);
    Put<u32>(out, 0, kMagic);
    Put<u32>(out, 4, kVersion101);
    Put<u32>(out, 8, static_cast<u32>(key_table));
    Put<u32>(out, 16, static_cast<u32>(n));

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t index = kHeaderSize + kIndexEntrySize * i;
        const std::size_t key_offset = out.size() - key_table;
        if (key_offset > 0xFFFF) {
            LOG_ERROR(Core, "PSF key table too large for key {}", entries_[i].key);
            return std::nullopt;
        }
        Put<u16>(out, index, static_cast<u16>(key_offset));
        Put<u16>(out, index + 2, static_cast<u16>(entries_[i].format));
        Put<u32>(out, index + 8, entries_[i].max_len);
        out.insert(out.end(), entries_[i].key.begin(), entries_[i].key.end());
        out.push_back(0);
    }
    const std::size_t data_table = out.size();
    Put<u32>(out, 12, static_cast<u32>(data_table));

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t index = kHeaderSize + kIndexEntrySize * i;
        while (out.size() % 4 != 0) {
            out.push_back(0);
        }
        Put<u32>(out, index + 12, static_cast<u32>(out.size() - data_table));
        std::size_t used = 0;
        switch (entries_[i].format) {
        case PsfValueFormat::Integer32: {
            const auto it = map_integers_.find(i);
            const s32 value = it == map_integers_.end() ? 0 : it->second;
            out.resize(out.size() + 4);
            Put<s32>(out, out.size() - 4, value);
            used = 4;
            break;
        }
        case PsfValueFormat::Utf8String: {
            const auto it = map_strings_.find(i);
            const std::string value = it == map_strings_.end() ? std::string{} : it->second;
            out.insert(out.end(), value.begin(), value.end());
            out.push_back(0);
            used = value.size() + 1;
            break;
        }
        case PsfValueFormat::Binary: {
            const auto it = map_binaries_.find(i);
            if (it != map_binaries_.end()) {
                out.insert(out.end(), it->second.begin(), it->second.end());
                used = it->second.size();
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PSF entry format");
        }
        Put<u32>(out, index + 4, static_cast<u32>(used));
        if (used > entries_[i].max_len) {
            ASSERT_MSG(false, "PSF entry max size mismatch");
            return std::nullopt;
        }
        out.resize(out.size() + (entries_[i].max_len - used), 0);
    }
    return out;
}

bool PSF::Encode(const std::filesystem::path& host_path) {
    const auto image = EncodeToBuffer();
    if (!image) {
        return false;
    }
    last_write_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() /
                  100;
    if (const int error = Host::ReplaceFileContents(host_path, image->data(), image->size()).error; error != 0) {
        LOG_ERROR(Core, "Failed to write PSF file {}: {}", host_path.string(), Host::FailureText("write", error));
        return false;
    }
    return true;
}

std::optional<std::size_t> PSF::FindEntry(std::string_view key) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].key == key) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::span<const u8>> PSF::GetBinary(std::string_view key) const {
    const auto i = FindEntry(key);
    if (!i || entries_[*i].format != PsfValueFormat::Binary) {
        return std::nullopt;
    }
    const auto it = map_binaries_.find(*i);
    if (it == map_binaries_.end()) {
        return std::nullopt;
    }
    return std::span<const u8>{it->second};
}

std::optional<std::string_view> PSF::GetString(std::string_view key) const {
    const auto i = FindEntry(key);
    if (!i || entries_[*i].format != PsfValueFormat::Utf8String) {
        return std::nullopt;
    }
    const auto it = map_strings_.find(*i);
    if (it == map_strings_.end()) {
        return std::nullopt;
    }
    return std::string_view{it->second};
}

std::optional<s32> PSF::GetInteger(std::string_view key) const {
    const auto i = FindEntry(key);
    if (!i || entries_[*i].format != PsfValueFormat::Integer32) {
        return std::nullopt;
    }
    const auto it = map_integers_.find(*i);
    if (it == map_integers_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void PSF::AddBinary(std::string key, std::vector<u8> value, bool update) {
    const u32 max_len = MaxSizeOf(key).value_or(static_cast<u32>(value.size()));
    if (const auto i = FindEntry(key)) {
        if (!update) {
            LOG_ERROR(Core, "PSF: Tried to add binary key that already exists: {}", key);
            return;
        }
        if (entries_[*i].format != PsfValueFormat::Binary) {
            ASSERT_MSG(false, "PSF: Change format is not supported");
            return;
        }
        entries_[*i].max_len = max_len;
        map_binaries_[*i] = std::move(value);
        return;
    }
    entries_.push_back(Entry{std::move(key), PsfValueFormat::Binary, max_len});
    map_binaries_[entries_.size() - 1] = std::move(value);
}

void PSF::AddString(std::string key, std::string value, bool update) {
    const u32 max_len = MaxSizeOf(key).value_or(static_cast<u32>(value.size() + 1));
    if (const auto i = FindEntry(key)) {
        if (!update) {
            LOG_ERROR(Core, "PSF: Tried to add string key that already exists: {}", key);
            return;
        }
        if (entries_[*i].format != PsfValueFormat::Utf8String) {
            ASSERT_MSG(false, "PSF: Change format is not supported");
            return;
        }
        entries_[*i].max_len = max_len;
        map_strings_[*i] = std::move(value);
        return;
    }
    entries_.push_back(Entry{std::move(key), PsfValueFormat::Utf8String, max_len});
    map_strings_[entries_.size() - 1] = std::move(value);
}

void PSF::AddInteger(std::string key, s32 value, bool update) {
    if (const auto i = FindEntry(key)) {
        if (!update) {
            LOG_ERROR(Core, "PSF: Tried to add integer key that already exists: {}", key);
            return;
        }
        if (entries_[*i].format != PsfValueFormat::Integer32) {
            ASSERT_MSG(false, "PSF: Change format is not supported");
            return;
        }
        entries_[*i].max_len = 4;
        map_integers_[*i] = value;
        return;
    }
    entries_.push_back(Entry{std::move(key), PsfValueFormat::Integer32, 4});
    map_integers_[entries_.size() - 1] = value;
}

void PSF::AddBinaryU64(std::string key, u64 value) {
    std::vector<u8> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    AddBinary(std::move(key), std::move(bytes), true);
}

void InitGameParamSfo() {
    std::scoped_lock lock{g_game_param_sfo_mutex};
    g_game_param_sfo = std::make_unique<PSF>();
}

PSF& GameParamSfo() {
    std::scoped_lock lock{g_game_param_sfo_mutex};
    if (!g_game_param_sfo) {
        g_game_param_sfo = std::make_unique<PSF>();
    }
    return *g_game_param_sfo;
}
