#include "orbis/core/signals/fault_frames.h"

#include <csetjmp>
#include <csignal>
#include <elf.h>
#include <pthread.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

namespace Core::Signals {

namespace {

// The host's unwind-data numbers of the registers a call preserves.
constexpr int kDwarfRbx = 3, kDwarfRbp = 6, kDwarfR12 = 12, kDwarfR13 = 13, kDwarfR14 = 14, kDwarfR15 = 15;

struct Walk {
    FaultFrames* out;
    u64 start_pc;  // the interrupted instruction; 0: record from the first frame on
    int skip;      // frames of the walk itself, when there is no start_pc
    bool started;
    bool have_rbp;
    u64 rbp;       // the rbp of the first frame outside host code
    u64 last_host_function;
    GuestCaller* caller; // filled from the first frame outside host code when given
};

// The walk's way back from a fault the unwinder takes.
constinit thread_local sigjmp_buf* t_recover [[gnu::tls_model("initial-exec")]] = nullptr;

void Record(FaultFrames& out, u64 pc) {
    if (out.count < kMaxFaultFrames) {
        out.pcs[out.count++] = pc;
    }
}

_Unwind_Reason_Code Step(_Unwind_Context* context, void* arg) {
    Walk& w = *static_cast<Walk*>(arg);
    int before_instruction = 0;
    const u64 ip = _Unwind_GetIPInfo(context, &before_instruction);
    if (!w.started) {
        if (w.start_pc != 0) {
            // The frame the signal interrupted carries the exact instruction address.
            if (ip != w.start_pc || before_instruction == 0) {
                return _URC_NO_REASON;
            }
        } else if (w.skip-- > 0) {
            return _URC_NO_REASON;
        }
        w.started = true;
    }
    if (ip == 0) {
        return _URC_END_OF_STACK; // past the thread's first frame
    }
    if (!IsHostCode(ip)) {
        // No unwind data describes it; its frame pointer leads on, read with checks.
        w.out->first_outside_host = w.out->count;
        w.out->entered_function = w.last_host_function;
        Record(*w.out, ip);
        w.rbp = _Unwind_GetGR(context, kDwarfRbp);
        w.have_rbp = true;
        if (w.caller != nullptr) {
            // A frame's CFA here is the stack pointer its callee returns to.
            *w.caller = {ip,
                         _Unwind_GetCFA(context),
                         _Unwind_GetGR(context, kDwarfRbx),
                         w.rbp,
                         _Unwind_GetGR(context, kDwarfR12),
                         _Unwind_GetGR(context, kDwarfR13),
                         _Unwind_GetGR(context, kDwarfR14),
                         _Unwind_GetGR(context, kDwarfR15)};
        }
        return _URC_END_OF_STACK;
    }
    Record(*w.out, ip);
    w.last_host_function = _Unwind_GetRegionStart(context);
    return _URC_NO_REASON;
}

void FollowFramePointers(FaultFrames& out, u64 frame) {
    // A host frame that keeps a frame pointer leaves rbp at its own frame, whose return address
    // is the guest caller already recorded.
    bool first = true;
    while (frame != 0 && out.count < kMaxFaultFrames) {
        u64 pair[2];
        if (!ReadUnfaulted(frame, pair, sizeof(pair)) || pair[1] == 0) {
            return;
        }
        if (!first || out.count == 0 || out.pcs[out.count - 1] != pair[1]) {
            Record(out, pair[1]);
        }
        first = false;
        if (pair[0] <= frame) {
            return;
        }
        frame = pair[0];
    }
}

[[gnu::noinline]] void RunWalk(Walk& w) {
    // The unwinder reads the caller's code before it shows us the caller, and a damaged stack
    // can lead it anywhere: a fault it takes comes back here through the recovery point.
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    sigjmp_buf recover;
    if (sigsetjmp(recover, 1) == 0) {
        t_recover = &recover;
        // Inside a fault handler both are blocked, and a blocked fault would end the process.
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
        _Unwind_Backtrace(&Step, &w);
    }
    t_recover = nullptr;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace

void RecoverFromWalkFault(int sig) {
    if ((sig == SIGSEGV || sig == SIGBUS) && t_recover != nullptr) {
        sigjmp_buf* recover = t_recover;
        t_recover = nullptr;
        siglongjmp(*recover, 1);
    }
}

bool ReadUnfaulted(u64 address, void* out, std::size_t size) {
    if (size == 0) {
        return true;
    }
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool IsHostCode(u64 address) {
    struct Search {
        u64 address;
        bool found;
    } search{address, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* user) {
            auto* s = static_cast<Search*>(user);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& p = info->dlpi_phdr[i];
                if (p.p_type != PT_LOAD || (p.p_flags & PF_X) == 0) {
                    continue;
                }
                const u64 start = info->dlpi_addr + p.p_vaddr;
                if (s->address >= start && s->address - start < p.p_memsz) {
                    s->found = true;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    return search.found;
}

void CollectFaultFrames(const ucontext_t& context, FaultFrames* out) {
    *out = FaultFrames{};
    const u64 rip = static_cast<u64>(context.uc_mcontext.gregs[REG_RIP]);
    const u64 rsp = static_cast<u64>(context.uc_mcontext.gregs[REG_RSP]);
    const u64 rbp = static_cast<u64>(context.uc_mcontext.gregs[REG_RBP]);
    if (!IsHostCode(rip)) {
        out->first_outside_host = 0;
        Record(*out, rip);
        u8 byte;
        u64 caller = 0;
        // A call or jump to code that cannot be read: a call leaves its return address on top.
        if (!ReadUnfaulted(rip, &byte, 1) && ReadUnfaulted(rsp, &caller, sizeof(caller)) && caller != 0) {
            Record(*out, caller);
        }
        FollowFramePointers(*out, rbp);
        return;
    }
    u64 probe;
    if (!ReadUnfaulted(rsp, &probe, sizeof(probe))) {
        // No stack to unwind through.
        Record(*out, rip);
        return;
    }
    Walk w{out, rip, 0, false, false, 0, 0, nullptr};
    RunWalk(w);
    if (out->count == 0) {
        Record(*out, rip);
    }
    if (w.have_rbp) {
        FollowFramePointers(*out, w.rbp);
    }
}

void CollectFrames(FaultFrames* out) {
    *out = FaultFrames{};
    // Step's frame is never reported; RunWalk and this function are skipped.
    Walk w{out, 0, 2, false, false, 0, 0, nullptr};
    RunWalk(w);
    if (w.have_rbp) {
        FollowFramePointers(*out, w.rbp);
    }
}

bool FindGuestCaller(GuestCaller* out) {
    FaultFrames frames;
    Walk w{&frames, 0, 2, false, false, 0, 0, out};
    RunWalk(w);
    return w.have_rbp;
}

} // namespace Core::Signals
