/*
 * Builds a ZIP archive in memory. WriteZip makes one pass over the entries, adding a local header,
 * name and payload to the output and a matching directory record to a second buffer, which goes in
 * after the last payload and before the end record. Both records take the same values, so an
 * overridden field says the same thing in both.
 */
#include "support/zip_writer.h"

#include <stdexcept>

#include <zlib.h>

namespace TestSupport {

namespace {

// Low byte first, whatever the host's byte order: the signature 0x04034B50 comes out as 50 4B 03
// 04. Bits above the sixteenth are dropped.
void Put16(std::vector<u8>& out, u32 v) {
    out.push_back(static_cast<u8>(v));
    out.push_back(static_cast<u8>(v >> 8));
}

void Put32(std::vector<u8>& out, u32 v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

} // namespace

std::vector<u8> RawDeflate(const std::vector<u8>& data, int level) {
    z_stream z{};
    // Negative window bits ask zlib for a bare stream without its header and checksum, the form
    // that ZIP method 8 holds.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // The bound needs an initialised stream. With this much room a single Z_FINISH call can end
    // the stream, so any other result counts as a failure.
    std::vector<u8> out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        deflateEnd(&z);
        throw std::runtime_error("deflate");
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<u8> WriteZip(const std::vector<ZipEntry>& entries, std::size_t comment_length) {
    std::vector<u8> out;
    std::vector<u8> central;
    for (const ZipEntry& e : entries) {
        // A given payload wins over the deflate flag, while the CRC and size below still come from
        // `data`.
        const std::vector<u8> payload = e.payload ? *e.payload : e.deflate ? RawDeflate(e.data) : e.data;
        const u16 method = e.method.value_or(e.deflate ? 8 : 0);
        const u32 crc = e.crc.value_or(static_cast<u32>(crc32_z(0, e.data.data(), e.data.size())));
        const u32 size = e.uncompressed_size.value_or(static_cast<u32>(e.data.size()));
        const u32 offset = static_cast<u32>(out.size());

        Put32(out, 0x04034B50);
        Put16(out, 20);
        Put16(out, e.flags);
        Put16(out, method);
        Put32(out, 0); // time and date
        Put32(out, crc);
        Put32(out, static_cast<u32>(payload.size()));
        Put32(out, size);
        Put16(out, static_cast<u32>(e.name.size()));
        Put16(out, 0);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), payload.begin(), payload.end());

        Put32(central, 0x02014B50);
        Put16(central, 20);
        Put16(central, 20);
        Put16(central, e.flags);
        Put16(central, method);
        Put32(central, 0);
        Put32(central, crc);
        Put32(central, static_cast<u32>(payload.size()));
        Put32(central, size);
        Put16(central, static_cast<u32>(e.name.size()));
        Put16(central, 0); // extra
        Put16(central, 0); // comment
        Put16(central, 0); // disk
        Put16(central, 0); // internal attributes
        Put32(central, 0); // external attributes
        Put32(central, offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    // Taken before the directory is appended. One stored entry named "a" with 3 bytes gives 30 + 1
    // + 3 = 34.
    const u32 directory = static_cast<u32>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    Put32(out, 0x06054B50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<u32>(entries.size()));
    Put16(out, static_cast<u32>(entries.size()));
    Put32(out, static_cast<u32>(central.size()));
    Put32(out, directory);
    Put16(out, static_cast<u32>(comment_length));
    out.resize(out.size() + comment_length, 'c');
    return out;
}

std::vector<u8> Bytes(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

} // namespace TestSupport
