#include "host/thread.h"

#include <cerrno>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Host {
namespace {
std::string Cut(std::string_view name) {
    if (name.size() > kMaxOsThreadName) {
        name = name.substr(0, kMaxOsThreadName);
    }
    return std::string(name);
}

// The nice value the process started with, read before any thread of it changed its own.
const int g_default_nice = [] {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    return errno == 0 ? nice : 0;
}();
// A new thread starts with its creator's nice value, and the threads a raised thread creates (a
// renderer's recorders, a pool's workers) must not share its raise: the kernel gives them nice 0
// instead, the default of a process started without one of its own.
void ResetChildrenOnCreate() {
    const int policy = ::sched_getscheduler(0);
    if (policy < 0 || (policy & SCHED_RESET_ON_FORK) != 0) {
        return;
    }
    // Only the time-sharing policies keep their parameters this way.
    if (policy != SCHED_OTHER && policy != SCHED_BATCH && policy != SCHED_IDLE) {
        return;
    }
    const sched_param param{};
    ::sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param);
}
} // namespace

void SetCurrentThreadName(std::string_view name) { pthread_setname_np(pthread_self(), Cut(name).c_str()); }

bool SetThreadName(pthread_t thread, std::string_view name) {
    return pthread_setname_np(thread, Cut(name).c_str()) == 0;
}

std::string GetCurrentThreadOsName() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) {
        return {};
    }
    return buf;
}

std::int32_t CurrentThreadId() { return static_cast<std::int32_t>(syscall(SYS_gettid)); }

void LowerCurrentThreadPriority() {
    const auto tid = static_cast<id_t>(CurrentThreadId());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current < 1) {
        ::setpriority(PRIO_PROCESS, tid, 1);
    }
}

bool SetCurrentThreadPriority(ThreadPriority priority) {
    const int steps = priority == ThreadPriority::Highest ? 2 : priority == ThreadPriority::AboveNormal ? 1 : 0;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), g_default_nice - steps) != 0) {
        return false;
    }
    if (steps > 0) {
        ResetChildrenOnCreate();
    }
    return true;
}

bool SetCurrentThreadTimerSlack(std::uint64_t ns) {
    // 0 would mean "back to the default".
    return prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ns == 0 ? 1 : ns), 0, 0, 0) == 0;
}

} // namespace Host
