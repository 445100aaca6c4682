// Archive entries with hostile names (back-slashes, dots, '/', up to 400 bytes) and bytes go
// through AddEntry and Flush; the archive written is read back as a developer's tools would
// (ZIP headers, the zstd frame, ustar and pax headers) and every entry must return whole, under
// its normalised name, in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>
#include <zstd.h>

#include "diagnostics/archive_format.h"
#include "diagnostics/debug_report.h"

namespace {

// Turns the input into named entries, has the report write them to a folder and unpacks the result
// layer by layer: ZipData takes the stored frame out of the ZIP, zstd gives the tar and ReadTar
// lists its entries. The same struct holds what went in and what came back, so the two lists
// compare item by item. A broken expectation ends in Check, which aborts. The folder is shared by
// the runs of a process and emptied at the start of each.
struct Expected {
    std::string name;
    std::string bytes;
};

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

std::string Read(const std::filesystem::path& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    Check(f != nullptr);
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        out.append(buffer, n);
    }
    std::fclose(f);
    return out;
}

// The bytes are copied as they stand, so the little-endian ZIP fields read correctly on a
// little-endian host; an offset too near the end aborts.
std::uint32_t U32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    Check(at + 4 <= s.size());
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

std::uint16_t U16(const std::string& s, std::size_t at) {
    std::uint16_t v = 0;
    Check(at + 2 <= s.size());
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

// The stored entry's data, after checking the three records agree.
std::string ZipData(const std::string& zip) {
    Check(U32(zip, 0) == 0x04034B50 && U16(zip, 8) == 0);
    const std::uint32_t size = U32(zip, 18);
    const std::uint16_t n = U16(zip, 26);
    // A local header of 30 bytes, a central one of 46 and an end record of 22 make 98, and the
    // name stands in both headers: a 10-byte name and 100 bytes of data give 218. Extra fields or
    // an archive comment would break the sum.
    Check(zip.size() == 98 + 2u * n + size);
    const std::string data = zip.substr(30 + n, size);
    const std::size_t central = 30 + n + size;
    Check(U32(zip, central) == 0x02014B50 && U32(zip, central + 16) == U32(zip, 14));
    // The end record is the last 22 bytes, and its field for the central directory's offset starts
    // 16 bytes in, which is 6 from the end.
    Check(U32(zip, zip.size() - 22) == 0x06054B50 && U32(zip, zip.size() - 6) == central);
    Check(Zeph::Archive::Crc32({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}) == U32(zip, 14));
    return data;
}

// Stops at the first character that is no octal digit, so the NUL or space closing a tar number is
// not counted: "017" gives 15.
std::size_t Octal(const std::string& field) {
    std::size_t v = 0;
    for (const char c : field) {
        if (c < '0' || c > '7') {
            break;
        }
        v = v * 8 + static_cast<std::size_t>(c - '0');
    }
    return v;
}

std::string CString(const std::string& block, std::size_t at, std::size_t n) {
    const std::string field = block.substr(at, n);
    return field.substr(0, field.find('\0'));
}

std::vector<Expected> ReadTar(const std::string& tar) {
    std::vector<Expected> out;
    std::size_t at = 0;
    std::string pax_path;
    for (;;) {
        Check(at + 512 <= tar.size());
        const std::string block = tar.substr(at, 512);
        at += 512;
        if (block == std::string(512, '\0')) {
            // Exactly two zero blocks close the archive, with nothing after them.
            Check(at + 512 == tar.size() && tar.substr(at) == std::string(512, '\0'));
            return out;
        }
        const std::size_t size = Octal(block.substr(124, 12));
        Check(block.substr(257, 6) == std::string("ustar\0", 6));
        const std::string data = tar.substr(at, size);
        Check(data.size() == size);
        // Data is padded to whole blocks: 513 bytes take 1024, and an empty entry takes none.
        at += (size + 511) / 512 * 512;
        if (block[156] == 'x') {
            const std::size_t space = data.find(' ');
            Check(space != std::string::npos && std::stoul(data.substr(0, space)) == data.size());
            Check(data.compare(space, 6, " path=") == 0 && data.back() == '\n');
            // The 7 is " path=" and the closing newline. For "13 path=abcd\n" the space is at 2,
            // so the name starts at 8 and has 13 - 2 - 7 = 4 characters.
            pax_path = data.substr(space + 6, data.size() - space - 7);
            continue;
        }
        Check(block[156] == '0');
        std::string name = CString(block, 0, 100);
        const std::string prefix = CString(block, 345, 155);
        if (!prefix.empty()) {
            name = prefix + "/" + name;
        }
        if (!pax_path.empty()) {
            // The plain header holds only the start of a long name, so it must match the start of
            // the full path. Clearing the path afterwards keeps it from naming a later entry too.
            Check(pax_path.compare(0, name.size(), name) == 0);
            name = pax_path;
            pax_path.clear();
        }
        out.push_back({name, data});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path folder = [] {
        char pattern[] = "/tmp/zeph-report-fuzz-XXXXXX";
        return std::filesystem::path(::mkdtemp(pattern));
    }();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Zeph::DebugReport report(folder);
    std::vector<Expected> expected;
    static const char kAlphabet[] = "ab/\\.";
    std::size_t i = 0;
    while (i + 3 <= size && expected.size() < 16) {
        std::size_t name_length = (data[i] | (data[i + 1] << 8)) % 401;
        const std::size_t length = data[i + 2];
        i += 3;
        std::string name;
        for (; name_length > 0 && i < size; --name_length, ++i) {
            // Mostly the characters that make names interesting, now and then any byte but NUL.
            name += data[i] < 200 ? kAlphabet[data[i] % 5] : static_cast<char>(data[i] == 255 ? 'z' : data[i]);
        }
        const std::size_t take = std::min(length, size - i);
        std::string bytes(reinterpret_cast<const char*>(data + i), take);
        i += take;
        report.AddEntry(name, bytes, Zeph::DebugReport::Category::Trace);
        const std::string stored = Zeph::Archive::NormalizeName(name);
        // A name that normalises to nothing must leave no entry in the archive, so it is not
        // expected back.
        if (!stored.empty()) {
            expected.push_back({stored, bytes});
        }
    }
    Check(report.Flush(Zeph::DebugReport::Category::Trace));
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        files.push_back(e.path());
    }
    if (expected.empty()) {
        Check(files.empty());
        return 0;
    }
    Check(files.size() == 1);
    const std::string frame = ZipData(Read(files[0]));
    const unsigned long long content = ZSTD_getFrameContentSize(frame.data(), frame.size());
    Check(content != ZSTD_CONTENTSIZE_ERROR && content != ZSTD_CONTENTSIZE_UNKNOWN);
    std::string tar(content, '\0');
    Check(ZSTD_decompress(tar.data(), tar.size(), frame.data(), frame.size()) == content);
    const std::vector<Expected> back = ReadTar(tar);
    Check(back.size() == expected.size());
    for (std::size_t k = 0; k < back.size(); ++k) {
        Check(back[k].name == expected[k].name && back[k].bytes == expected[k].bytes);
    }
    return 0;
}
