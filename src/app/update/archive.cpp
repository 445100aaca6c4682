/*
 * Unpacks a ZIP from memory: it finds the end record from the back, follows it to the central
 * directory and takes each file's sizes, checksum and data position from there. Reader bounds the
 * header reads, and Inflate decodes one deflated file into a buffer already sized for it. The
 * first bad entry throws, so a caller gets the complete list or nothing.
 */
#include "app/update/archive.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "app/update/download.h"

namespace Zeph::Update {

namespace {

constexpr u32 kEndSignature = 0x06054B50;
constexpr u32 kCentralSignature = 0x02014B50;
constexpr u32 kLocalSignature = 0x04034B50;
constexpr u64 kEndSize = 22;
constexpr u64 kMaxComment = 65'535;
constexpr u64 kCentralSize = 46;
constexpr u64 kLocalSize = 30;
// A deflate stream yields at most 258 bytes per two bits (a longest match with one-bit codes), so
// a file claiming more than this per compressed byte cannot decode to its size: refused before its
// buffer is allocated.
constexpr u64 kMaxDeflateRatio = 1032;
// Added to the ratio's bound: 10 packed bytes may claim at most 10 * 1032 + 1024 = 11,344.
constexpr u64 kDeflateSlack = 1024;

[[noreturn]] void Damaged() { ThrowRuntimeError("The update ZIP is damaged."); }
[[noreturn]] void Damaged(const std::string& name) { ThrowRuntimeError("The update ZIP is damaged: " + name); }

// Every read of the archive goes through here: a field lies wholly inside or the archive is damaged.
class Reader {
public:
    explicit Reader(std::span<const u8> bytes) : bytes_(bytes) {}
    u64 size() const { return bytes_.size(); }
    // Subtracting after the first test avoids offset + length, which could wrap for huge values.
    bool Holds(u64 offset, u64 length) const { return offset <= size() && length <= size() - offset; }
    u16 U16(u64 offset) const {
        Need(offset, 2);
        return static_cast<u16>(bytes_[offset] | bytes_[offset + 1] << 8);
    }
    u32 U32(u64 offset) const {
        Need(offset, 4);
        u32 v;
        // Fields may lie at odd addresses, so the bytes are copied rather than read through a u32
        // pointer.
        std::memcpy(&v, bytes_.data() + offset, 4);
        return v;
    }
    const u8* At(u64 offset, u64 length) const {
        Need(offset, length);
        return bytes_.data() + offset;
    }

private:
    void Need(u64 offset, u64 length) const {
        if (!Holds(offset, length)) {
            Damaged();
        }
    }
    std::span<const u8> bytes_;
};

void Inflate(const u8* in, u64 in_size, std::vector<u8>& out, const std::string& name) {
    z_stream z{};
    // Negative window bits select raw deflate, since ZIP entries carry no zlib header or trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        Damaged(name);
    }
    z.next_in = const_cast<Bytef*>(in);
    z.next_out = out.data();
    // zlib counts in 32 bits; both sides are bounded well below that.
    z.avail_in = static_cast<uInt>(in_size);
    z.avail_out = static_cast<uInt>(out.size());
    // One call is enough because the output buffer already has the claimed size.
    const int result = inflate(&z, Z_FINISH);
    const u64 produced = z.total_out;
    // Released before the check below, which may throw.
    inflateEnd(&z);
    // Z_BUF_ERROR: the output was full before the stream's end, or the input ran out.
    if (result != Z_STREAM_END || produced != out.size()) {
        Damaged(name);
    }
}

} // namespace

std::vector<ArchiveFile> ReadArchive(std::span<const u8> bytes) {
    const Reader r(bytes);
    const u64 n = r.size();
    if (n < kEndSize) {
        Damaged();
    }
    u64 end = 0;
    bool found = false;
    // The end record may be followed by a comment of up to 65,535 bytes, so the search reaches
    // that far back. With n = 100,000 the lowest offset is 34,443; a smaller archive is searched
    // down to 0.
    const u64 lowest = n - kEndSize > kMaxComment ? n - kEndSize - kMaxComment : 0;
    // Starting one too high and decrementing in the condition lets the body see offset 0 without
    // the unsigned counter wrapping.
    for (u64 p = n - kEndSize + 1; p-- > lowest;) {
        if (r.U32(p) == kEndSignature) {
            end = p;
            found = true;
            break;
        }
    }
    if (!found) {
        Damaged();
    }
    const u16 count = r.U16(end + 10);
    u64 o = r.U32(end + 16);

    std::vector<ArchiveFile> files;
    u64 total = 0;
    for (u32 i = 0; i < count; ++i) {
        if (r.U32(o) != kCentralSignature || !r.Holds(o, kCentralSize)) {
            Damaged();
        }
        const u16 flags = r.U16(o + 8);
        const u16 method = r.U16(o + 10);
        const u32 crc = r.U32(o + 16);
        const u64 packed = r.U32(o + 20);
        const u64 unpacked = r.U32(o + 24);
        const u64 name_length = r.U16(o + 28);
        const u64 extra_length = r.U16(o + 30);
        const u64 comment_length = r.U16(o + 32);
        const u64 local = r.U32(o + 42);
        const u8* name_bytes = r.At(o + kCentralSize, name_length);
        std::string name(reinterpret_cast<const char*>(name_bytes), name_length);
        // Done before the folder test, so a name ending in a backslash also counts as a folder.
        std::replace(name.begin(), name.end(), '\\', '/');
        const u64 next = o + kCentralSize + name_length + extra_length + comment_length;

        if (!name.empty() && name.back() == '/') {
            o = next;
            continue;
        }
        // Bit 0 marks encryption; methods 0 and 8 are stored and deflated. total never exceeds the
        // limit, so the subtraction cannot wrap, and the size is refused before its buffer exists.
        if ((flags & 1) != 0 || (method != 0 && method != 8) || unpacked > kMaxUnpackedTotal - total) {
            ThrowRuntimeError("Unsupported file in the update ZIP: " + name);
        }
        if (r.U32(local) != kLocalSignature) {
            Damaged();
        }
        // The local header has its own name and extra lengths, which may differ from the central
        // ones, so the data's start must be computed from these.
        const u64 data_start = local + kLocalSize + r.U16(local + 26) + r.U16(local + 28);
        if (data_start > n || n - data_start < packed) {
            Damaged();
        }
        // For a stored file, equal sizes also keep the memcpy below inside the buffer.
        if (method == 0 ? packed != unpacked : unpacked > packed * kMaxDeflateRatio + kDeflateSlack) {
            Damaged(name);
        }
        // name is moved from here; later messages must use file.name.
        ArchiveFile file{std::move(name), std::vector<u8>(unpacked)};
        // An empty file skips decoding and passes only if its recorded CRC is 0.
        if (method == 8 && unpacked > 0) {
            Inflate(r.At(data_start, packed), packed, file.data, file.name);
        } else if (method == 0 && packed > 0) {
            std::memcpy(file.data.data(), r.At(data_start, packed), packed);
        }
        const u32 actual = static_cast<u32>(crc32_z(0, file.data.data(), file.data.size()));
        if (actual != crc) {
            Damaged(file.name);
        }
        files.push_back(std::move(file));
        total += unpacked;
        o = next;
    }
    return files;
}

} // namespace Zeph::Update
