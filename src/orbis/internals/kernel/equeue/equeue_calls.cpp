/*
 * Guest entry points for event queues: they check guest pointers, turn the descriptor number into
 * a shared EventQueue through the registry, and translate the queue's answer into an error code.
 * Two error conventions live side by side: the kevent path sets GuestErrno and returns -1, while
 * the sceKernel calls return the ORBIS code itself. A queue hangs on both its registry entry and a
 * closer object stored in its descriptor, so creation and deletion must keep the two in step. A
 * looked-up queue is held by shared pointer until the call ends, so a concurrent delete cannot
 * free it in the middle of a wait.
 */
#include "orbis/internals/kernel/equeue/equeue_calls.h"

#include <cstring>
#include <limits>

#include "host/virtual_memory.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/memory/guest_access.h"

namespace Libraries::Kernel {

namespace {

constexpr std::size_t kMaxQueueName = 32;

s32 Fail(s32 error) {
    GuestErrno = error;
    return -1;
}

std::shared_ptr<EventQueue> Lookup(SceKernelEqueue eq) { return EventQueueRegistry::Find(static_cast<s32>(eq)); }

// Lives in the queue's descriptor: whichever call frees the descriptor deletes the queue.
class QueueCloser {
public:
    QueueCloser(s32 descriptor, std::weak_ptr<EventQueue> queue) : descriptor_(descriptor), queue_(std::move(queue)) {}
    ~QueueCloser() {
        // The pointer is weak so that the descriptor does not keep a deleted queue alive. EraseIf
        // compares the queue as well as the number: if the number already belongs to a newer
        // queue, or sceKernelDeleteEqueue took the entry out first, nothing is erased and Close is
        // not called here.
        if (const auto queue = queue_.lock()) {
            if (const auto erased = EventQueueRegistry::EraseIf(descriptor_, queue.get())) {
                erased->Close();
            }
        }
    }
    QueueCloser(const QueueCloser&) = delete;
    QueueCloser& operator=(const QueueCloser&) = delete;

private:
    s32 descriptor_;
    std::weak_ptr<EventQueue> queue_;
};

// The descriptor comes first because its number is the registry key and, without a given name,
// part of the name: descriptor 5 gives "kqueue5". The closer is attached before Insert, which
// comes last because the move leaves `queue` empty.
s32 CreateQueue(const std::string* name) {
    auto& handles = Core::FileSys::GetHandleTable();
    const s32 fd = handles.CreateHandle();
    const std::string queue_name = name ? *name : "kqueue" + std::to_string(fd);
    auto queue = std::make_shared<EventQueue>(static_cast<s64>(fd), queue_name);
    if (const auto file = handles.GetFile(fd)) {
        file->type.exchange(Core::FileSys::FileType::Equeue);
        file->owned = std::make_shared<QueueCloser>(fd, queue);
    }
    EventQueueRegistry::Insert(fd, std::move(queue));
    return fd;
}

// Leaves fflags and timer_interval at 0; callers that need either set it on the returned event.
KernelEvent MakeEvent(u64 ident, s16 filter, u16 flags, s64 data, u64 udata) {
    KernelEvent ev;
    ev.event = {ident, filter, flags, 0, data, udata};
    return ev;
}

// Sign-extends, so id -1 becomes 0xFFFFFFFFFFFFFFFF. Adding, triggering and deleting must all
// convert this way, or the idents would not match.
u64 Ident(s32 id) { return static_cast<u64>(static_cast<s64>(id)); }

// A timespec as whole microseconds, saturated; false for a negative or malformed one.
bool TimeoutMicroseconds(const OrbisKernelTimespec& ts, u64* out) {
    if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1'000'000'000) {
        return false;
    }
    // Nanoseconds are cut to whole microseconds: 1 s and 500,999 ns give 1,000,500, and 999 ns
    // alone give 0, which makes the wait a poll.
    u64 us = 0;
    if (__builtin_mul_overflow(static_cast<u64>(ts.tv_sec), u64{1'000'000}, &us) ||
        __builtin_add_overflow(us, static_cast<u64>(ts.tv_nsec / 1000), &us)) {
        us = std::numeric_limits<u64>::max();
    }
    *out = us;
    return true;
}

} // namespace

s32 posix_kqueue() {
    const s32 fd = CreateQueue(nullptr);
    LOG_INFO(Kernel_Event, "kqueue created with name kqueue{}", fd);
    return fd;
}

s32 posix_kevent(s32 kq, const OrbisKernelEvent* changelist, s32 nchanges, OrbisKernelEvent* eventlist,
                 s32 nevents, const OrbisKernelTimespec* timeout) {
    // The counts are tested for being positive before the cast to u64, since a negative one would
    // turn into a huge size. A negative `nevents` passes here and is refused below, after the
    // descriptor lookup but before any change is applied.
    if ((nchanges > 0 && !Core::GuestReadable(changelist, sizeof(*changelist) * static_cast<u64>(nchanges))) ||
        (nevents > 0 && !Core::GuestWritable(eventlist, sizeof(*eventlist) * static_cast<u64>(nevents))) ||
        Core::BadGuestIn(timeout)) {
        return Fail(POSIX_EFAULT);
    }
    LOG_INFO(Kernel_Event, "called, eq = {}, nchanges = {}, nevents = {}", kq, nchanges, nevents);
    const auto queue = Lookup(kq);
    if (!queue) {
        return Fail(POSIX_EBADF);
    }
    if (nevents < 0) {
        return Fail(POSIX_EINVAL);
    }
    // Changes are applied in list order. The first failure ends the call, and the changes before
    // it stay in effect. An unsupported filter only skips its own entry.
    for (s32 i = 0; i < nchanges; ++i) {
        const OrbisKernelEvent& change = changelist[i];
        switch (change.filter) {
        case kFilterHrTimer:
        case kFilterGraphicsCore:
        case kFilterVideoOut:
        case kFilterUser:
        case kFilterTimer:
            break;
        default:
            LOG_ERROR(Kernel_Event, "Unsupported event filter {}", FilterName(change.filter));
            continue;
        }
        // Add, delete and trigger are separate tests, not alternatives, so one entry can add a
        // user event and trigger it in the same pass.
        if (change.flags & kEvAdd) {
            KernelEvent ev = MakeEvent(change.ident, change.filter, change.flags, change.data, change.udata);
            ev.event.fflags = change.fflags;
            HrTimerSpec spec{};
            if (change.filter == kFilterHrTimer) {
                // The guest's duration record is copied out first; an unreadable one is refused.
                if (!Host::CopyReadable(reinterpret_cast<const void*>(change.data), &spec, sizeof(spec))) {
                    return Fail(POSIX_EFAULT);
                }
                // `data` now points at the host copy on this stack frame. That is long enough
                // because AddEvent reads the record during the call.
                ev.event.data = reinterpret_cast<s64>(&spec);
            }
            if (!queue->AddEvent(ev)) {
                return Fail(POSIX_ENOMEM);
            }
        }
        if (change.flags & kEvDelete) {
            if (!queue->RemoveEvent(change.ident, change.filter)) {
                return Fail(POSIX_ENOENT);
            }
        }
        if (change.filter == kFilterUser && change.fflags == kNoteTrigger) {
            if (!queue->TriggerUserEvent(change.ident, change.udata)) {
                return Fail(POSIX_ENOENT);
            }
        } else if (change.fflags != 0) {
            LOG_ERROR(Kernel_Event, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      FilterName(change.filter));
        }
    }
    // A call that only submits changes ends here, without looking at the timeout or waiting.
    if (nevents == 0) {
        return 0;
    }
    u64 timeout_us = 0;
    if (timeout != nullptr && !TimeoutMicroseconds(*timeout, &timeout_us)) {
        return Fail(POSIX_EINVAL);
    }
    // A null timeout waits without limit. When time runs out the result is a plain 0, not an error
    // as in sceKernelWaitEqueue.
    const s32 n = queue->WaitForEvents(eventlist, nevents, timeout ? &timeout_us : nullptr);
    if (n == EventQueue::kDeleted) {
        return Fail(POSIX_EBADF);
    }
    return n;
}

s32 sceKernelCreateEqueue(SceKernelEqueue* eq, const char* name) {
    if (Core::BadGuestOut(eq) || Core::BadGuestString(name, kMaxQueueName + 1)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (eq == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (name == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue name is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // The scan limit is one above the maximum so that a name that is too long can be told from one
    // that just fits: 32 characters pass, 33 are refused.
    if (Core::GuestStringLength(name, kMaxQueueName + 1) > static_cast<s64>(kMaxQueueName)) {
        LOG_ERROR(Kernel_Event, "Event queue name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    LOG_INFO(Kernel_Event, "name = {}", name);
    const std::string queue_name{name};
    *eq = static_cast<SceKernelEqueue>(CreateQueue(&queue_name));
    return 0;
}

s32 sceKernelDeleteEqueue(SceKernelEqueue eq) {
    const s32 fd = static_cast<s32>(eq);
    // The entry is taken out before the descriptor is freed. Once freed, the number may go to a
    // new queue, whose entry a later Erase would remove. Of two threads deleting the same queue,
    // only one gets it here; the other answers EBADF.
    const auto queue = EventQueueRegistry::Erase(fd);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    Core::FileSys::GetHandleTable().DeleteHandle(fd);
    // Waiters are woken and told the queue is gone; they hold it until they have left.
    queue->Close();
    return 0;
}

s32 sceKernelWaitEqueue(SceKernelEqueue eq, OrbisKernelEvent* ev, s32 num, s32* out, const u32* timeout_us) {
    if ((ev != nullptr && num > 0 && !Core::GuestWritable(ev, sizeof(*ev) * static_cast<u64>(num))) ||
        Core::BadGuestOut(out) || Core::BadGuestIn(timeout_us)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const auto queue = Lookup(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    LOG_TRACE(Kernel_Event, "equeue = {} num = {}", queue->Name(), num);
    // Tested after the lookup, so an unknown queue with a null `ev` answers EBADF rather than
    // EFAULT.
    if (ev == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (num <= 0) {
        if (out != nullptr) {
            *out = 0;
        }
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const u64 timeout = timeout_us ? *timeout_us : 0;
    const s32 n = queue->WaitForEvents(ev, num, timeout_us ? &timeout : nullptr);
    if (n == EventQueue::kDeleted) {
        if (out != nullptr) {
            *out = 0;
        }
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (out != nullptr) {
        *out = n;
    }
    // A count of 0 means the time ran out with no event, which the guest sees as ETIMEDOUT with
    // `*out` already set to 0.
    return n > 0 ? 0 : ORBIS_KERNEL_ERROR_ETIMEDOUT;
}

namespace {
s32 AddUser(SceKernelEqueue eq, s32 id, u16 flags) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    KernelEvent ev = MakeEvent(Ident(id), kFilterUser, flags, 0, 0);
    return queue->AddEvent(ev) ? 0 : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 Remove(SceKernelEqueue eq, s32 id, s16 filter) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return queue->RemoveEvent(Ident(id), filter) ? 0 : ORBIS_KERNEL_ERROR_ENOENT;
}
} // namespace

s32 sceKernelAddUserEvent(SceKernelEqueue eq, s32 id) { return AddUser(eq, id, kEvAdd); }
s32 sceKernelAddUserEventEdge(SceKernelEqueue eq, s32 id) { return AddUser(eq, id, kEvAdd | kEvClear); }

s32 sceKernelTriggerUserEvent(SceKernelEqueue eq, s32 id, u64 udata) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return queue->TriggerUserEvent(Ident(id), udata) ? 0 : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelDeleteUserEvent(SceKernelEqueue eq, s32 id) { return Remove(eq, id, kFilterUser); }

s32 sceKernelAddTimerEvent(SceKernelEqueue eq, s32 id, u32 microseconds, u64 udata) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // `data` holds whole milliseconds, 16 for 16,667 us, while the interval set below is
    // 16,667,000 ns and takes precedence. The count is widened to s64 before multiplying, as
    // larger periods times 1000 would not fit 32 bits.
    KernelEvent ev = MakeEvent(Ident(id), kFilterTimer, kEvAdd, microseconds / 1000, udata);
    // The period keeps its microseconds: 16,667 us is a 60 Hz timer.
    ev.timer_interval = s64{microseconds} * 1000;
    return queue->AddEvent(ev) ? 0 : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteTimerEvent(SceKernelEqueue eq, s32 id) { return Remove(eq, id, kFilterTimer); }

s32 sceKernelAddHRTimerEvent(SceKernelEqueue eq, s32 id, const OrbisKernelTimespec* ts, u64 udata) {
    if (Core::BadGuestIn(ts)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const auto queue = Lookup(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (ts == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const HrTimerSpec spec{ts->tv_sec, HrTimerFraction(ts->tv_nsec)};
    s64 total = 0;
    // The total serves only to choose between the two timer kinds. Saturating keeps an overflowing
    // duration on the side its sign calls for.
    if (__builtin_mul_overflow(ts->tv_sec, s64{1'000'000'000}, &total) ||
        __builtin_add_overflow(total, ts->tv_nsec, &total)) {
        total = ts->tv_sec < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    // 1,200,000 ns goes to the scheduled timer, 1,199,999 ns to the polled one. `spec` is passed
    // by address and outlives AddEvent, which reads it during the call.
    if (total > kSmallTimerMaxNs) {
        KernelEvent ev = MakeEvent(Ident(id), kFilterHrTimer, kEvAdd | kEvOneshot, reinterpret_cast<s64>(&spec), udata);
        return queue->AddEvent(ev) ? 0 : ORBIS_KERNEL_ERROR_ENOMEM;
    }
    // The interval goes through the binary fraction and is rounded down, so a request of 1,000,000
    // ns is held as 999,999.
    queue->AddSmallTimer(OrbisKernelEvent{Ident(id), kFilterHrTimer, kEvAdd | kEvOneshot, 0, 1, udata},
                         HrTimerIntervalNs(spec));
    return 0;
}

// Removes at most one timer per call: the scheduled events are searched only when no small timer
// has the id.
s32 sceKernelDeleteHRTimerEvent(SceKernelEqueue eq, s32 id) {
    const auto queue = Lookup(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // Small and scheduled timers are both searched, so a scheduled one is found (and withdrawn)
    // also while the queue holds small timers.
    if (queue->RemoveSmallTimer(Ident(id)) || queue->RemoveEvent(Ident(id), kFilterHrTimer)) {
        return 0;
    }
    return ORBIS_KERNEL_ERROR_ENOENT;
}

// The event readers have no error answer: an event that cannot be read reads as zero.
namespace {
// The whole 32-byte record must be readable even though each reader returns one field. A zero
// result therefore does not tell an unreadable event from a field that is really 0.
OrbisKernelEvent ReadEvent(const OrbisKernelEvent* ev) {
    OrbisKernelEvent copy{};
    if (!Core::CopyFromGuest(&copy, ev, sizeof(copy))) {
        return {};
    }
    return copy;
}
} // namespace

u64 sceKernelGetEventId(const OrbisKernelEvent* ev) { return ReadEvent(ev).ident; }
s32 sceKernelGetEventFilter(const OrbisKernelEvent* ev) { return ReadEvent(ev).filter; }
s64 sceKernelGetEventData(const OrbisKernelEvent* ev) { return ReadEvent(ev).data; }
u64 sceKernelGetEventUserData(const OrbisKernelEvent* ev) { return ReadEvent(ev).udata; }

} // namespace Libraries::Kernel
