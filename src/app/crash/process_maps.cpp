/*
 * Reads /proc/self/maps in chunks into a stack buffer, cuts it into lines and passes each parsed
 * line to a callback. The callback is a plain function pointer, so its state travels through the
 * user pointer. FindHostModule makes two passes: the first finds the mapping that holds the
 * address and copies its path, because the buffer is reused; the second finds the load base of
 * that path.
 */
#include "app/crash/process_maps.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Zeph::Crash {

namespace {

// Leaves p on the first character that is not a lower-case hex digit. Succeeds for 1 to 16 digits,
// the most a u64 holds; the output is written even on failure.
bool ParseHex(const char*& p, u64* out) {
    u64 value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        const char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else {
            break;
        }
        value = value * 16 + d;
    }
    *out = value;
    return digits > 0 && digits <= 16;
}

const char* SkipField(const char* p) {
    while (*p != ' ' && *p != '\0') {
        ++p;
    }
    while (*p == ' ') {
        ++p;
    }
    return p;
}

// A mapping that is a module file of the host loader; memory files and devices are not.
bool IsModulePath(const char* path) {
    if (path[0] != '/' || std::strncmp(path, "/memfd:", 7) == 0 || std::strncmp(path, "/dev/", 5) == 0) {
        return false;
    }
    const std::size_t n = std::strlen(path);
    constexpr char kDeleted[] = " (deleted)";
    // sizeof counts the terminating zero, so the suffix compared is 10 characters long. The length
    // test comes first to keep the pointer from starting before the path.
    return n < sizeof(kDeleted) - 1 || std::strcmp(path + n - (sizeof(kDeleted) - 1), kDeleted) != 0;
}

} // namespace

bool ParseMapLine(char* line, MapLine* out) {
    const char* p = line;
    // The tests run left to right and stop at the first mismatch, so a line that ends early is not
    // read past its terminator.
    if (!ParseHex(p, &out->start) || *p++ != '-' || !ParseHex(p, &out->end) || *p++ != ' ') {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (*p == '\0') {
            return false;
        }
        out->perms[i] = *p++;
    }
    out->perms[4] = '\0';
    if (*p++ != ' ' || !ParseHex(p, &out->offset)) {
        return false;
    }
    // ParseHex stopped on the blank after the offset, so this call skips blanks only. From " 08:01
    // 42   /usr/lib/a.so" the three calls stop at the device, the inode and the slash. A path with
    // blanks stays whole, and a line without one leaves an empty string.
    p = SkipField(p); // after the offset
    p = SkipField(p); // device
    p = SkipField(p); // inode
    out->path = p;
    out->text = line;
    return true;
}

bool ForEachMapping(MapVisitor visit, void* user) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[8192];
    std::size_t used = 0;
    bool stop = false;
    while (!stop) {
        // One byte stays free for the terminator. The read appends after the unfinished line kept
        // from the previous round.
        const ssize_t got = ::read(fd, buffer + used, sizeof(buffer) - 1 - used);
        if (got < 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
        buffer[used] = '\0';
        std::size_t begin = 0;
        for (;;) {
            char* newline = static_cast<char*>(std::memchr(buffer + begin, '\n', used - begin));
            if (newline == nullptr) {
                break;
            }
            *newline = '\0';
            MapLine line;
            if (ParseMapLine(buffer + begin, &line) && visit(line, user)) {
                stop = true;
                break;
            }
            begin = static_cast<std::size_t>(newline - buffer) + 1;
        }
        if (got == 0) {
            break;
        }
        // Without this case the next read would ask for 0 bytes, and its result of 0 would pass
        // for the end of the file.
        if (begin == 0 && used == sizeof(buffer) - 1) {
            used = 0; // a line longer than the buffer: drop it
        } else {
            std::memmove(buffer, buffer + begin, used - begin);
            used -= begin;
        }
    }
    ::close(fd);
    return true;
}

bool FindHostModule(u64 address, char* name, std::size_t name_size, u64* base) {
    struct Search {
        u64 address;
        char path[4096];
        bool found;
        u64 holder; // the start of the mapping that holds the address
        u64 base;
        bool based;
    } search{};
    search.address = address;
    ForEachMapping(
        [](const MapLine& line, void* user) {
            auto* s = static_cast<Search*>(user);
            if (s->address >= line.start && s->address < line.end) {
                if (IsModulePath(line.path) && std::strlen(line.path) < sizeof(s->path)) {
                    std::strcpy(s->path, line.path);
                    s->holder = line.start;
                    s->found = true;
                }
                // Mappings do not overlap, so the walk ends here even when this one is no module
                // file.
                return true;
            }
            return false;
        },
        &search);
    if (!search.found) {
        return false;
    }
    // The loader maps a module's segments in one piece from its first one, at file offset 0, so
    // its base is the nearest such mapping at or below the segment holding the address. Other
    // mappings of the same file (a debugger's or an unwinder's reading of it) lie elsewhere.
    ForEachMapping(
        [](const MapLine& line, void* user) {
            auto* s = static_cast<Search*>(user);
            // Address order allows the stop here, and each later match overwrites the earlier one.
            // With the file mapped at offset 0 at 0x1000 and 0x7000 and the holder at 0x8000, the
            // base is 0x7000.
            if (line.start > s->holder) {
                return true;
            }
            if (line.offset == 0 && std::strcmp(line.path, s->path) == 0) {
                s->base = line.start;
                s->based = true;
            }
            return false;
        },
        &search);
    if (!search.based) {
        return false;
    }
    const char* slash = std::strrchr(search.path, '/');
    const char* file = slash != nullptr ? slash + 1 : search.path;
    // A long name is cut to fit with its terminator; a size of 0 leaves the name untouched but
    // still delivers the base.
    if (name_size > 0) {
        std::size_t n = std::strlen(file);
        if (n >= name_size) {
            n = name_size - 1;
        }
        std::memcpy(name, file, n);
        name[n] = '\0';
    }
    *base = search.base;
    return true;
}

} // namespace Zeph::Crash
