// FILE streams over the kernel's file calls. The records are the platform's FILE layout, shared
// with the game's own C library code, which writes into the buffer and hands it to fflush.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "orbis/common/errno.h"
#include "orbis/common/log.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/libc_internal/libc_internal.h"

namespace Libraries::LibcInternal {

// The buffer runs from buffer_start to buffer_end. While reading, the bytes from next to read_end
// are still unread; while writing, those from buffer_start to next are still unwritten. The
// asserts below pin the offsets, so fields cannot be moved or resized.
struct GuestFile {
    u16 mode;
    u8 index;
    u8 reserved0;
    s32 fd;
    u8* buffer_start;
    u8* buffer_end;
    u8* next;
    u8* read_end;
    u8* write_end;
    u8* pushback_next;
    u8* wide_pushback_next;
    u8 reserved64[8];
    u8* saved_read_end;
    u8* read_end2;
    u8* write_end2;
    u8 state[16];
    u8 reserved112[14];
    u8 one_byte;
    u8 reserved127;
    u64 lock;
    u8 reserved136[320];
};
static_assert(sizeof(GuestFile) == 456);
static_assert(offsetof(GuestFile, saved_read_end) == 72 && offsetof(GuestFile, state) == 96);
static_assert(offsetof(GuestFile, one_byte) == 126 && offsetof(GuestFile, lock) == 128);

namespace {

// The low bits say how the stream was opened. kOwnBuffer and kOwnRecord say what has to be freed
// on close, and the bits from kEof up are the state of the running stream. A mode of 0 marks a
// record as closed.
enum : u16 {
    kRead = 0x1,
    kWrite = 0x2,
    kAppend = 0x4,
    kTruncate = 0x8,
    kCreate = 0x10,
    kBinary = 0x20,
    kOwnBuffer = 0x40,
    kOwnRecord = 0x80,
    kEof = 0x100,
    kError = 0x200,
    kUnbuffered = 0x800,
    kLastRead = 0x1000,
    kLastWrite = 0x2000,
    kByteOriented = 0x4000,
    kWideOriented = 0x8000,
};

// Slots 5 to 255 give at most 251 records, and the upper bound is also the largest value the u8
// index can hold.
constexpr int kFirstSlot = 5;
constexpr int kLastSlot = 255;
constexpr std::size_t kBufferSize = 65536;
constexpr std::size_t kPushbackEnd = 126;
constexpr std::size_t kWidePushback = 68;

// Guards the slot table. It has to be recursive: internal_fopen holds it while a failed
// internal__Foprep calls internal_fclose, which locks it again. internal_fclose and a flush of all
// streams take it before a stream's own lock, and new code should keep that order.
std::recursive_mutex& TableMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
std::map<int, GuestFile*>& Table() {
    static std::map<int, GuestFile*> table;
    return table;
}

u8* Bytes(GuestFile* file) { return reinterpret_cast<u8*>(file); }

// Puts the record into the closed, empty state. With the pointers all on one_byte there is nothing
// to read and nothing pushed back, so the first read goes to internal__Frprep. The index and the
// lock are left alone because Release still needs them.
void Reset(GuestFile* file, u16 mode) {
    file->mode = mode;
    file->fd = -1;
    u8* one = &file->one_byte;
    file->buffer_start = file->next = file->read_end = file->write_end = one;
    file->pushback_next = file->read_end2 = file->write_end2 = one;
    file->wide_pushback_next = Bytes(file) + kWidePushback;
}

// A reversed pair gives 0 rather than a huge unsigned length, so callers can subtract pointers
// without checking their order.
u64 Span(const u8* from, const u8* to) { return to > from ? static_cast<u64>(to - from) : 0; }

// Pushed-back bytes lie below byte 126 of the record; a pointer elsewhere holds none.
u64 PushedBack(GuestFile* file) {
    const u8* end = Bytes(file) + kPushbackEnd;
    if (file->pushback_next < Bytes(file) || file->pushback_next > end) {
        return 0;
    }
    return Span(file->pushback_next, end);
}

s32 OpenFlags(u16 mode) {
    // Indexed by the kRead and kWrite bits: read alone gives 0, write alone 1, both 2. Mode "w"
    // thus becomes 1 | 0x400 | 0x200 = 0x601, and "a+" becomes 2 | 0x8 | 0x200 = 0x20A.
    static constexpr s32 kAccess[4] = {0, 0, 1, 2};
    s32 flags = kAccess[mode & 3];
    if (mode & kAppend) {
        flags |= 0x8;
    }
    if (mode & kTruncate) {
        flags |= 0x400;
    }
    if (mode & kCreate) {
        flags |= 0x200;
    }
    if (mode & kOwnBuffer) {
        flags |= 0x800;
    }
    return flags;
}

// The mode bits of a mode string; false for one that does not begin with r, w or a.
bool ParseMode(const char* text, u16 kept, u16* out) {
    u16 mode;
    switch (text != nullptr ? text[0] : '\0') {
    case 'r':
        mode = kRead;
        break;
    case 'w':
        mode = kWrite | kCreate | kTruncate;
        break;
    case 'a':
        mode = kWrite | kAppend | kCreate;
        break;
    default:
        return false;
    }
    mode |= kept;
    // Reads 'b' and '+' in either order. One other character is passed over by setting kBinary,
    // and a second one ends the scan: "rx+" opens for reading and writing, while "rxy+" stays
    // read-only. A second '+' ends it too.
    for (const char* p = text + 1;; ++p) {
        if (*p == 'b') {
            continue;
        }
        if (*p == '+') {
            if ((mode & (kRead | kWrite)) == (kRead | kWrite)) {
                break;
            }
            mode |= kRead | kWrite;
            continue;
        }
        if (*p == '\0' || (mode & kBinary)) {
            mode |= kBinary;
            break;
        }
        mode |= kBinary;
    }
    *out = mode;
    return true;
}

// Frees what a closed record still holds: its slot, its unowned lock and the record itself.
void Release(GuestFile* file, u16 old_mode) {
    // A record without kOwnRecord keeps its slot and its memory; its mode of 0 lets
    // internal__Fofind hand it out again. old_mode must be read before Reset, which clears the
    // bit.
    if (!(old_mode & kOwnRecord)) {
        return;
    }
    Table().erase(file->index);
    // A lock some thread still holds stays, as the record's memory goes.
    internal__Mtxdst(&file->lock);
    std::free(file);
}

s64 KernelRead(s32 fd, void* buffer, u64 count) {
    const s64 n = Kernel::posix_read(fd, buffer, count);
    if (n < 0) {
        LOG_ERROR(Kernel_Fs, "error = {}", Kernel::GuestErrno);
    }
    return n;
}

s64 KernelWrite(s32 fd, const void* buffer, u64 count) {
    const s64 n = Kernel::posix_write(fd, buffer, count);
    if (n < 0) {
        LOG_ERROR(Kernel_Fs, "error = {}", Kernel::GuestErrno);
    }
    return n;
}

// Holds the stream's lock for a scope. internal_fseek holds it while internal__Fspos calls
// internal_fflush, which takes it once more, so the lock has to allow nesting on one thread.
struct StreamGuard {
    explicit StreamGuard(GuestFile* f) : file(f) { internal__Lockfilelock(file); }
    ~StreamGuard() { internal__Unlockfilelock(file); }
    GuestFile* file;
};

} // namespace

// Takes the lowest slot that is free or whose record is closed. It does not lock the table itself;
// internal_fopen holds TableMutex around the call. Null means that no slot is left or the
// allocation failed.
GuestFile* internal__Fofind() {
    auto& table = Table();
    for (int slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        const auto it = table.find(slot);
        if (it == table.end()) {
            auto* file = static_cast<GuestFile*>(std::calloc(1, sizeof(GuestFile)));
            if (file == nullptr) {
                return nullptr;
            }
            file->mode = kOwnRecord;
            file->index = static_cast<u8>(slot);
            table.emplace(slot, file);
            return file;
        }
        if (it->second->mode == 0) {
            // Sets all bits but kOwnRecord. The record now counts as taken, so another search
            // passes over it, and a later close will not free it.
            it->second->mode = 0xFF7F;
            return it->second;
        }
    }
    return nullptr;
}

GuestFile* internal__Foprep(const char* path, const char* mode_text, GuestFile* file, s32 fd, char share,
                           s32 keep_lock) {
    if (file == nullptr) {
        Kernel::GuestErrno = Kernel::POSIX_ENOMEM;
        return nullptr;
    }
    // The memset below wipes the whole record, so the lock, the slot number and the ownership bit
    // are saved first. Without the index, Release would erase the wrong slot.
    const u64 kept_lock = file->lock;
    const u8 index = file->index;
    const u16 kept = file->mode & kOwnRecord;
    std::memset(file, 0, sizeof(GuestFile));
    file->index = index;
    Reset(file, kept);
    file->buffer_end = &file->one_byte + 1;

    s32 error = 0;
    u16 mode = 0;
    if (!ParseMode(mode_text, kept, &mode)) {
        error = Kernel::POSIX_EINVAL;
    } else {
        // An existing descriptor is adopted only when no path is given; otherwise the path is
        // opened and fd is ignored.
        if (path == nullptr && fd >= 0) {
            file->fd = fd;
        } else {
            file->fd = Kernel::posix_open(path, OpenFlags(mode), share == 'U' ? 0600 : 0666);
        }
        if (file->fd < 0) {
            error = Kernel::GuestErrno;
        }
    }
    if (error == 0) {
        file->mode = mode;
        if (keep_lock) {
            file->lock = kept_lock;
        } else {
            char name[32];
            std::snprintf(name, sizeof(name), "FileFD:0x%08X", static_cast<u32>(file->fd));
            internal__Mtxinit(&file->lock, name);
        }
        return file;
    }
    // The record needs a valid lock here because internal_fclose below may destroy it. A kept lock
    // is released first, so the caller must not unlock it after a failure, nor use a record that
    // was marked kOwnRecord, as it has been freed.
    if (keep_lock) {
        file->lock = kept_lock;
        internal__Unlockfilelock(file);
    } else {
        internal__Mtxinit(&file->lock, nullptr);
    }
    file->fd = -1;
    internal_fclose(file);
    // Set last, since internal_fclose finds fd at -1 and overwrites the error with POSIX_EBADF.
    Kernel::GuestErrno = error;
    return nullptr;
}

s32 internal__Fopen(const char* path, u16 mode, u8 private_flag) {
    return Kernel::posix_open(path, OpenFlags(mode), private_flag != 0 ? 0600 : 0666);
}

GuestFile* internal_fopen(const char* path, const char* mode) {
    std::lock_guard lock(TableMutex());
    LOG_DEBUG(Lib_LibcInternal, "called, path {}, mode {}", path ? path : "(null)", mode ? mode : "(null)");
    GuestFile* file = internal__Foprep(path, mode, internal__Fofind(), -1, 0, 0);
    if (file == nullptr) {
        LOG_ERROR(Lib_LibcInternal, "failed to open file {}", path ? path : "(null)");
    }
    return file;
}

// Makes sure unread bytes are in the buffer: 1 when there are some, 0 at end of file, -1 on an
// error. Once kEof is set, later calls return 0 without asking the kernel, until a seek clears it.
s32 internal__Frprep(GuestFile* file) {
    if (file->read_end > file->next) {
        return 1;
    }
    if (file->mode & kEof) {
        return 0;
    }
    // A stream whose last operation was a write must be flushed or repositioned before it can be
    // read; both clear kLastWrite.
    if (!(file->mode & kRead) || (file->mode & (kLastWrite | kWideOriented))) {
        file->mode |= kError;
        if (!(file->mode & kWideOriented)) {
            file->mode |= kByteOriented;
        }
        return -1;
    }
    // The buffer is allocated on the first read only. If that fails, or the stream is unbuffered,
    // reads go through one_byte, one byte per kernel call.
    if (file->buffer_start == &file->one_byte && !(file->mode & kUnbuffered)) {
        if (auto* buffer = static_cast<u8*>(std::malloc(kBufferSize))) {
            file->mode |= kOwnBuffer;
            file->buffer_start = buffer;
            file->buffer_end = buffer + kBufferSize;
            file->read_end2 = file->write_end2 = buffer;
        } else {
            file->buffer_end = file->buffer_start + 1;
        }
    }
    file->next = file->read_end = file->write_end = file->buffer_start;
    const s64 n = KernelRead(file->fd, file->buffer_start, Span(file->buffer_start, file->buffer_end));
    if (n < 0) {
        file->mode |= kError | kByteOriented;
        return -1;
    }
    if (n == 0) {
        file->mode = (file->mode & ~kLastRead) | kEof | kByteOriented;
        return 0;
    }
    file->mode |= kLastRead | kByteOriented;
    file->read_end += n;
    return 1;
}

u64 internal_fread(void* buffer, u64 size, u64 count, GuestFile* file) {
    if (size == 0 || count == 0 || file == nullptr) {
        return 0;
    }
    const StreamGuard guard(file);
    LOG_TRACE(Lib_LibcInternal, "called, file handle {:#x}, size {:#x}, nmemb {:#x}", file->fd, size, count);
    // A product beyond the address space asks for everything there is.
    const u64 total = count > UINT64_MAX / size ? UINT64_MAX / size * size : size * count;
    auto* out = static_cast<u8*>(buffer);
    u64 copied = 0;
    // Pushed-back bytes come before the buffered ones, as they were returned to the front of the
    // stream.
    if (file->mode & kByteOriented) {
        const u64 n = std::min(total, PushedBack(file));
        std::memcpy(out, file->pushback_next, n);
        file->pushback_next += n;
        copied = n;
    }
    while (copied < total) {
        // While saved_read_end is set it holds the real end of the buffered data, so it is put
        // back before read_end is compared with next.
        if (file->saved_read_end != nullptr) {
            file->read_end = file->saved_read_end;
            file->saved_read_end = nullptr;
        }
        if (file->read_end > file->next) {
            const u64 n = std::min(total - copied, Span(file->next, file->read_end));
            std::memcpy(out + copied, file->next, n);
            file->next += n;
            copied += n;
        } else if (internal__Frprep(file) <= 0) {
            break;
        }
    }
    // Counts whole items only. With size 4 and 10 bytes available the result is 2, yet all 10
    // bytes were copied and the stream has moved past them.
    return copied / size;
}

s32 internal__Fspos(GuestFile* file, const GuestFilePosition* position, s64 offset, s32 whence) {
    if (!(file->mode & (kRead | kWrite)) || internal_fflush(file) != 0) {
        return -1;
    }
    if (static_cast<u32>(whence) >= 3) {
        Kernel::GuestErrno = Kernel::POSIX_EINVAL;
        return -1;
    }
    if (position != nullptr) {
        offset += position->offset;
    }
    // The kernel's offset lies ahead of the program's by the bytes read but not yet consumed. With
    // 65536 bytes read and 100 consumed, a relative seek of 10 becomes 10 - 65436 = -65426, which
    // lands on 110.
    if (whence == SEEK_CUR && (file->mode & kLastRead)) {
        const u8* buffered_end = file->saved_read_end != nullptr ? file->saved_read_end : file->read_end;
        offset -= static_cast<s64>(PushedBack(file) + Span(file->next, buffered_end) + Span(file->next, file->read_end2));
    }
    // The kernel is not called when the corrected offset leaves the position alone, nor for an
    // absolute offset of -1. If the call fails, the read buffer and the flags stay as they are.
    if (!(whence == SEEK_CUR && offset == 0) && !(whence == SEEK_SET && offset == -1)) {
        if (Kernel::posix_lseek(file->fd, offset, whence) == -1) {
            return -1;
        }
    }
    // The buffered bytes belong to the old position, so they are dropped together with anything
    // pushed back.
    if (file->mode & (kLastRead | kLastWrite)) {
        u8* start = file->buffer_start;
        file->next = file->read_end = file->write_end = file->read_end2 = file->write_end2 = start;
        file->pushback_next = Bytes(file) + kPushbackEnd;
        file->wide_pushback_next = Bytes(file) + kWidePushback;
        file->saved_read_end = nullptr;
    }
    if (position != nullptr) {
        std::memcpy(file->state, position->state, sizeof(file->state));
    }
    file->mode &= ~(kEof | kLastRead | kLastWrite);
    return 0;
}

s32 internal_fseek(GuestFile* file, s64 offset, s32 whence) {
    if (file == nullptr) {
        return -1;
    }
    const StreamGuard guard(file);
    LOG_TRACE(Lib_LibcInternal, "called, file handle {:#x}, offset {:#x}, whence {:#x}", file->fd, offset, whence);
    return internal__Fspos(file, nullptr, offset, whence);
}

// The stream argument is ignored; the result is the distance between the pointers, or 0 when they
// are reversed.
u64 internal__Nnl(GuestFile*, const u8* from, const u8* to) { return Span(from, to); }

s32 internal_fflush(GuestFile* file) {
    // Null flushes all records in the table. A failure is remembered but does not keep the
    // remaining streams from being flushed.
    if (file == nullptr) {
        std::lock_guard lock(TableMutex());
        bool failed = false;
        for (const auto& [slot, record] : Table()) {
            failed |= internal_fflush(record) != 0;
        }
        return failed ? -1 : 0;
    }
    if (!(file->mode & kLastWrite)) {
        return 0;
    }
    const StreamGuard guard(file);
    for (const u8* p = file->buffer_start; p < file->next;) {
        const s64 n = KernelWrite(file->fd, p, Span(p, file->next));
        // A short write goes round the loop again with the rest. A result of 0 counts as a
        // failure, or the loop would never end; the unwritten bytes are then discarded.
        if (n <= 0) {
            file->next = file->write_end = file->write_end2 = file->buffer_start;
            file->mode |= kError;
            return -1;
        }
        p += n;
    }
    // The written bytes are gone from the buffer: the next write-back starts at its beginning,
    // so nothing is written twice.
    file->next = file->write_end = file->write_end2 = file->buffer_start;
    file->mode &= ~kLastWrite;
    return 0;
}

s32 internal_fclose(GuestFile* file) {
    if (file == nullptr) {
        return -1;
    }
    LOG_DEBUG(Lib_LibcInternal, "called, file handle {:#x}", file->fd);
    const u16 old_mode = file->mode;
    s32 result;
    std::lock_guard lock(TableMutex());
    if ((file->mode & (kRead | kWrite)) && file->fd >= 0) {
        // The order matters: the flush needs both the buffer and the descriptor, and Reset forgets
        // both. A failed flush still frees the buffer and closes the descriptor, and only shows in
        // the result.
        result = internal_fflush(file);
        if (file->mode & kOwnBuffer) {
            std::free(file->buffer_start);
        }
        if (Kernel::posix_close(file->fd) != 0) {
            result = -1;
        }
        Reset(file, 0);
    } else {
        Reset(file, 0);
        Kernel::GuestErrno = Kernel::POSIX_EBADF;
        // A stream that was not open is a failed close.
        result = -1;
    }
    Release(file, old_mode);
    return result;
}

// Gives a record back without flushing it or closing its descriptor, so it suits one that holds no
// open file.
void internal__Fofree(GuestFile* file) {
    const u16 old_mode = file->mode;
    Reset(file, 0);
    Release(file, old_mode);
}

void internal__Lockfilelock(GuestFile* file) {
    // Lock values 0 and 2 are skipped here and in internal__Unlockfilelock alike, so a pair of
    // calls stays balanced for them.
    if (file == nullptr || file->lock == 0 || file->lock == 2) {
        return;
    }
    internal__Mtxlock(&file->lock);
}

void internal__Unlockfilelock(GuestFile* file) {
    if (file != nullptr && file->lock > 2) {
        internal__Mtxunlock(&file->lock);
    }
}

} // namespace Libraries::LibcInternal
