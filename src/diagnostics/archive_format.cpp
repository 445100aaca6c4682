/*
 * Builds the layers of a report archive in memory, without touching the disk. The caller chains
 * them: BuildTar turns the members into one byte stream, CompressFrame packs that stream,
 * SplitArchive cuts the result into slices, and BuildStoredZip wraps a slice as a ZIP file. The
 * slices point into the compressed stream, so it must outlive them. The CRC tables are the one
 * piece of shared state and are built at first use.
 */
#include "diagnostics/archive_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>

namespace Zeph::Archive {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;
constexpr std::size_t kPrefixField = 155;

// 0 stays 0, 1 becomes 512 and 513 becomes 1024.
std::size_t RoundUp(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Fills the field from the last digit to the first with leading zeros, then ends it with a zero
// byte, so it needs digits + 1 bytes. 420 in six digits gives "000644"; bits above the last digit
// are dropped.
void Octal(u8* field, std::size_t digits, u64 value) {
    for (std::size_t i = digits; i-- > 0;) {
        field[i] = static_cast<u8>('0' + (value & 7));
        value >>= 3;
    }
    field[digits] = 0;
}

void AppendHeader(std::vector<u8>& out, std::string_view name, std::string_view prefix, char type, u64 size,
                  s64 time) {
    // Starting from zeros ends short names and prefixes. A name of exactly 100 bytes fills its
    // field without a terminator, which ustar permits.
    std::array<u8, kBlock> h{};
    std::copy_n(name.begin(), std::min(name.size(), kNameField), h.begin());
    std::memcpy(h.data() + 100, "0000644", 8);
    std::memcpy(h.data() + 108, "0000000", 8);
    std::memcpy(h.data() + 116, "0000000", 8);
    Octal(h.data() + 124, 11, size);
    Octal(h.data() + 136, 11, static_cast<u64>(std::max<s64>(time, 0)));
    // The checksum counts its own field as eight spaces, so they must be in place before the sum
    // and be replaced only after it.
    std::memset(h.data() + 148, ' ', 8);
    h[156] = static_cast<u8>(type);
    std::memcpy(h.data() + 257, "ustar", 6);
    h[263] = '0';
    h[264] = '0';
    std::copy_n(prefix.begin(), std::min(prefix.size(), kPrefixField), h.begin() + 345);
    u32 sum = 0;
    // The largest possible sum, 512 * 255 = 130560, fits the six octal digits written below.
    for (const u8 b : h) {
        sum += b;
    }
    Octal(h.data() + 148, 6, sum);
    h[155] = ' ';
    out.insert(out.end(), h.begin(), h.end());
}

// The padding relies on `out` already being a multiple of 512 long, which the fixed-size headers
// and this function keep true. An empty member adds nothing.
void AppendData(std::vector<u8>& out, std::span<const u8> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.resize(RoundUp(out.size()), 0);
}

// Where a name of 101 to 256 bytes splits into prefix and name; none: it needs a pax path.
std::optional<std::size_t> SplitAt(std::string_view name) {
    const std::size_t n = name.size();
    if (n <= kNameField || n > kPrefixField + 1 + kNameField) {
        return std::nullopt;
    }
    // The prefix is what stands before the slash, so the slash's index is the prefix length and
    // may be at most 155.
    std::size_t limit = std::min(n - 1, kPrefixField);
    for (;;) {
        const std::size_t slash = name.rfind('/', limit);
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        if (slash == n - 1) {
            // A trailing '/' leaves no name; the one before it may still do.
            if (slash == 0) {
                return std::nullopt;
            }
            limit = slash - 1;
            continue;
        }
        // This is the rightmost slash allowed, so an earlier one would leave an even longer name.
        // With 150 bytes and the slash at index 40, 109 bytes remain, over the limit of 100.
        if (n - slash - 1 > kNameField) {
            return std::nullopt;
        }
        return slash;
    }
}

// "<length> path=<name>\n", the length counting its own digits.
std::string PaxRecord(std::string_view name) {
    const std::size_t rest = name.size() + 7; // " path=" and the line break
    std::size_t length = rest + 1;
    // The length includes its own digits, so it is recomputed until it agrees with itself. A
    // 101-byte name has rest 108: the first guess 109 gives 3 + 108 = 111, which then holds.
    while (fmt::formatted_size("{}", length) + rest != length) {
        length = fmt::formatted_size("{}", length) + rest;
    }
    return fmt::format("{} path={}\n", length, name);
}

// Eight tables, so that the checksum takes eight bytes a step (archives run to tens of MiB).
using CrcTables = std::array<std::array<u32, 256>, 8>;
// Table 0 is the usual byte-at-a-time table. Entry i of table k is the checksum step for byte i
// followed by k zero bytes, which lets Crc32 combine eight bytes with independent lookups.
CrcTables MakeCrcTables() {
    CrcTables t{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        t[0][i] = c;
    }
    for (u32 i = 0; i < 256; ++i) {
        for (std::size_t k = 1; k < 8; ++k) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
    return t;
}

// Writes the low byte first by shifting, so the result does not depend on the host's byte order.
void Put16(std::vector<u8>& out, u32 v) {
    out.push_back(static_cast<u8>(v));
    out.push_back(static_cast<u8>(v >> 8));
}

void Put32(std::vector<u8>& out, u32 v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

} // namespace

std::string NormalizeName(std::string_view name) {
    std::string out(name);
    // Runs first so that a leading ".\" is also seen as "./" below: ".\logs\a.txt" becomes
    // "logs/a.txt".
    std::replace(out.begin(), out.end(), '\\', '/');
    std::size_t from = 0;
    while (out.size() - from >= 2 && out[from] == '.' && out[from + 1] == '/') {
        from += 2;
    }
    while (from < out.size() && out[from] == '/') {
        ++from;
    }
    return out.substr(from);
}

std::vector<u8> BuildTar(std::span<const TarMember> members) {
    // Room for two headers, the padded data and a possible pax record per member, plus the end
    // blocks. It only spares reallocations.
    std::size_t estimate = 2 * kBlock;
    for (const TarMember& m : members) {
        estimate += RoundUp(m.bytes.size()) + 2 * kBlock + RoundUp(m.name.size() + 32);
    }
    std::vector<u8> out;
    out.reserve(estimate);
    for (const TarMember& m : members) {
        const std::string_view name = m.name;
        std::string_view header_name = name;
        std::string_view prefix;
        if (name.size() > kNameField) {
            if (const std::optional<std::size_t> slash = SplitAt(name)) {
                prefix = name.substr(0, *slash);
                header_name = name.substr(*slash + 1);
            } else {
                // An 'x' header describes the header that follows it, so the record must come
                // directly before the member. The member's own header then carries just the first
                // 100 bytes of the name.
                const std::string record = PaxRecord(name);
                AppendHeader(out, "PaxHeader", {}, 'x', record.size(), m.time);
                AppendData(out, {reinterpret_cast<const u8*>(record.data()), record.size()});
                header_name = name.substr(0, kNameField);
            }
        }
        AppendHeader(out, header_name, prefix, '0', m.bytes.size(), m.time);
        AppendData(out, m.bytes);
    }
    out.resize(out.size() + 2 * kBlock, 0);
    return out;
}

std::optional<std::vector<u8>> CompressFrame(std::span<const u8> input) {
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    // The pledged size has to be set before compression starts; zstd records it in the frame
    // header and reports an error if the input turns out to differ.
    if (!ctx || ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 3)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(ctx.get(), input.size()))) {
        return std::nullopt;
    }
    const std::size_t chunk = ZSTD_CStreamOutSize();
    std::vector<u8> out;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
        const std::size_t at = out.size();
        out.resize(at + chunk);
        ZSTD_outBuffer o{out.data() + at, chunk, 0};
        // With ZSTD_e_end the result is 0 only once the whole frame has been flushed. Anything
        // else means output is still waiting, so the loop adds another chunk. Empty input still
        // gives a valid frame.
        const std::size_t left = ZSTD_compressStream2(ctx.get(), &o, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            return std::nullopt;
        }
        out.resize(at + o.pos);
        if (left == 0) {
            return out;
        }
    }
}

u32 Crc32(std::span<const u8> data) {
    static const CrcTables t = MakeCrcTables();
    u32 c = 0xFFFFFFFFu;
    const u8* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        u32 lo = 0;
        u32 hi = 0;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        // The running value is folded into the first four bytes. The earliest byte uses table 7
        // because seven more bytes follow it in this step, and the last uses table 0. Taking the
        // earliest byte from the low end of `lo` relies on a little-endian load.
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; --n, ++p) {
        c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

std::vector<u8> BuildStoredZip(std::string_view name, std::span<const u8> data, const std::tm& local) {
    // DOS time counts in two-second units: 13:45:30 gives 13 * 2048 + 45 * 32 + 15 = 28079. In the
    // date, years before 1980 are written as 1980.
    const u32 time = static_cast<u32>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
    const u32 date = static_cast<u32>(std::max(local.tm_year + 1900 - 1980, 0) * 512 + (local.tm_mon + 1) * 32 +
                                      local.tm_mday);
    const u32 crc = Crc32(data);
    const u32 n = static_cast<u32>(name.size());
    const u32 size = static_cast<u32>(data.size());
    std::vector<u8> out;
    // 98 is the fixed part of the three records: 30 for the local header, 46 for the central one
    // and 22 for the end record. The name appears twice.
    out.reserve(98 + 2 * name.size() + data.size());
    // The run of fields that the local header and the central record share in the same order.
    // Stored data has equal packed and unpacked sizes, hence the size twice.
    const auto common = [&] {
        Put16(out, 10); // version needed
        Put16(out, 0);  // flags
        Put16(out, 0);  // stored
        Put16(out, time);
        Put16(out, date);
        Put32(out, crc);
        Put32(out, size);
        Put32(out, size);
        Put16(out, n);
        Put16(out, 0); // extra
    };
    Put32(out, 0x04034B50);
    common();
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    // Taken before the central record is appended, since the end record must give the offset where
    // that record starts.
    const u32 central = static_cast<u32>(out.size());
    Put32(out, 0x02014B50);
    Put16(out, 10); // version made by
    common();
    Put16(out, 0); // comment
    Put16(out, 0); // disk
    Put16(out, 0); // internal attributes
    Put32(out, 0); // external attributes
    Put32(out, 0); // local header offset
    out.insert(out.end(), name.begin(), name.end());
    Put32(out, 0x06054B50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, 1);
    Put32(out, 46 + n);
    Put32(out, central);
    Put16(out, 0);
    return out;
}

std::filesystem::path PartPath(const std::filesystem::path& path, u64 k) {
    std::filesystem::path part = path;
    part.replace_extension(fmt::format(".part{}.zip", k));
    return part;
}

std::vector<ArchivePart> SplitArchive(const std::filesystem::path& path, std::span<const u8> stream,
                                      u64 part_bytes) {
    std::filesystem::path entry = path.filename();
    entry.replace_extension(".dmp");
    const std::string name = entry.string();
    std::vector<ArchivePart> parts;
    // A stream of exactly part_bytes, or an empty one, stays a single file, so a split gives at
    // least two parts.
    if (stream.size() <= part_bytes) {
        parts.push_back({path, name, stream});
        return parts;
    }
    // Rounds up: 50,000,000 bytes in parts of 24,000,000 give three, the last with 2,000,000 bytes
    // and an entry ending in ".dmp.003".
    const u64 count = (stream.size() + part_bytes - 1) / part_bytes;
    for (u64 k = 1; k <= count; ++k) {
        const u64 begin = (k - 1) * part_bytes;
        const u64 end = std::min<u64>(k * part_bytes, stream.size());
        parts.push_back({PartPath(path, k), fmt::format("{}.{:03}", name, k), stream.subspan(begin, end - begin)});
    }
    return parts;
}

} // namespace Zeph::Archive
