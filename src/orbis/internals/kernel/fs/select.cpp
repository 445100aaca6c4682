// posix_select: every valid descriptor is ready at once; only an empty request waits.
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/kernel/fs/fs_internal.h"

namespace Libraries::Kernel {

using namespace Detail;

namespace {

constexpr u32 kMaxSelectDescriptors = 1024;
// Largest tv_sec whose microsecond total fits in s64 whatever tv_usec adds: with 999'999 it gives
// 9'223'372'036'853'999'999, under the limit of 9'223'372'036'854'775'807. One more second could
// pass that limit.
constexpr s64 kMaxWholeSeconds = 9'223'372'036'853;

std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;
// Guarded by g_wait_mutex. Nothing sets it back to false, so after one cancel a later idle wait
// returns at once.
bool g_cancelled = false;

// A null set reads as having no bits. Descriptor 70, for example, is bit 6 of bits[1].
bool Bit(const OrbisKernelFdSet* set, s32 n) { return set && (set->bits[n / 64] >> (n % 64)) & 1; }
void SetBit(OrbisKernelFdSet& set, s32 n) { set.bits[n / 64] |= u64{1} << (n % 64); }

// Waits `micros` (negative: without end) or until CancelSelectWaitsForTest.
void WaitIdle(s64 micros) {
    std::unique_lock lock{g_wait_mutex};
    if (micros < 0) {
        g_wait_cv.wait(lock, [] { return g_cancelled; });
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    g_wait_cv.wait_until(lock, deadline, [] { return g_cancelled; });
}

} // namespace

void CancelSelectWaitsForTest() {
    {
        // Changing the flag under the mutex keeps a waiter from testing it, missing the change and
        // then sleeping through the notify.
        std::scoped_lock lock{g_wait_mutex};
        g_cancelled = true;
    }
    g_wait_cv.notify_all();
}

// The answer is built in local sets and reaches the guest's sets only at the end, so a refused
// call leaves them as they were. The result counts bits, not descriptors: one that is ready for
// both reading and writing adds two.
s32 posix_select(s32 nfds, OrbisKernelFdSet* readfds, OrbisKernelFdSet* writefds, OrbisKernelFdSet* exceptfds,
                 OrbisKernelTimeval* timeout) {
    LOG_DEBUG(Kernel_Fs, "nfds = {}, readfds = {}, writefds = {}, exceptfds = {}, timeout = {}", nfds,
              static_cast<const void*>(readfds), static_cast<const void*>(writefds), static_cast<const void*>(exceptfds), static_cast<const void*>(timeout));
    // The cast turns a negative nfds into a huge value, so one comparison refuses both ends and n
    // stays at 1023 or below.
    if (static_cast<u32>(nfds) > kMaxSelectDescriptors) {
        return Fail(POSIX_EINVAL);
    }
    for (OrbisKernelFdSet* set : {readfds, writefds, exceptfds}) {
        if (set != nullptr && !Core::GuestWritable(set)) {
            return Fail(POSIX_EFAULT);
        }
    }
    if (timeout != nullptr && !Core::GuestReadable(timeout)) {
        return Fail(POSIX_EFAULT);
    }
    // -1 means no timeout was given and the wait has no end; 0 means the call only polls.
    s64 wait = -1;
    if (timeout) {
        // Seen as unsigned, a negative tv_usec is far above 999'999 and is refused here too.
        if (timeout->tv_sec < 0 || static_cast<u64>(timeout->tv_usec) >= 1'000'000) {
            return Fail(POSIX_EINVAL);
        }
        wait = timeout->tv_sec > kMaxWholeSeconds ? std::numeric_limits<s64>::max()
                                                  : timeout->tv_sec * 1'000'000 + timeout->tv_usec;
    }
    auto& handles = Core::FileSys::GetHandleTable();
    OrbisKernelFdSet read_result{};
    OrbisKernelFdSet write_result{};
    s32 count = 0;
    for (s32 n = 0; n < nfds; ++n) {
        const bool r = Bit(readfds, n);
        const bool w = Bit(writefds, n);
        const bool e = Bit(exceptfds, n);
        if (!r && !w && !e) {
            continue;
        }
        auto file = handles.GetFile(n);
        bool usable = file != nullptr;
        if (usable && file->type == Core::FileSys::FileType::Regular) {
            // A close on another thread drops the file object under this lock.
            std::scoped_lock lock{file->lock};
            usable = file->file && file->file->IsOpen();
        }
        if (!usable) {
            LOG_ERROR(Kernel_Fs, "fd {} is null or not opened", n);
            return Fail(POSIX_EBADF);
        }
        // Standard input never has anything to read; its bit only checks the descriptor.
        if (r && n != 0) {
            SetBit(read_result, n);
            ++count;
        }
        if (w) {
            SetBit(write_result, n);
            ++count;
        }
    }
    // A request with only exception bits, or only the read bit of descriptor 0, also has a count
    // of 0 and waits here. A timeout of 1 s and 500'000 us gives a wait of 1'500'000.
    if (count == 0 && wait != 0) {
        // Beyond a century the steady clock's nanoseconds would overflow: that is no end either.
        constexpr s64 kCenturyMicros = 100ll * 365 * 24 * 3600 * 1'000'000;
        WaitIdle(wait > kCenturyMicros ? -1 : wait);
    }
    if (readfds) {
        *readfds = read_result;
    }
    if (writefds) {
        *writefds = write_result;
    }
    if (exceptfds) {
        *exceptfds = {};
    }
    return count;
}

} // namespace Libraries::Kernel
