/*
 * Sorts a fault into an exception record and looks for a taker: the registered handlers in
 * priority order, then the guest's own signal hook, then the unhandled path, which logs it and, on
 * a guest thread, may end the process. Dispatch drives this from the signal chain, which it joins
 * when the SignalDispatch instance is built. The unhandled path traces the fault to a guest
 * module, directly or through the library call the guest was inside, and records both before the
 * crash filter runs. Registration and fault handling share tables and hooks through atomics only,
 * so the fault path takes no lock.
 */
#include "orbis/core/signals/signals.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <fmt/format.h>

#include "host/process.h"
#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/core/signals/fault_frames.h"
#include "orbis/core/signals/library_call.h"
#include "orbis/core/signals/signal_chain.h"

namespace Core::Signals {

namespace {

constexpr int kMaxEntries = 16;

// Only entries[0] to entries[count - 1] are in use, sorted by rising priority with no priority
// twice, so a reader walks them in the order in which they are to be asked.
template <typename Fn>
struct HandlerSet {
    struct Entry {
        Fn handler;
        u32 priority;
    };
    int count = 0;
    Entry entries[kMaxEntries]{};
};

// Like the chain's tables: published copies are never changed or freed, since a fault on another
// thread may be reading one.
template <typename Fn>
struct PublishedSet {
    // Starts at the empty set, so a reader that comes before any registration finds a count of 0
    // instead of a null pointer.
    std::atomic<const HandlerSet<Fn>*> current{&empty};
    HandlerSet<Fn> empty{};

    // Builds a new sorted copy and swaps it in. Returns false when the set already holds
    // kMaxEntries handlers or when the priority is taken; the published set is then unchanged.
    bool Insert(Fn handler, u32 priority) {
        // Serialises writers only, so that two registrations cannot both copy the same old set and
        // lose one handler. The fault path reads `current` without it.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        const HandlerSet<Fn>& old = *current.load(std::memory_order_acquire);
        if (old.count == kMaxEntries) {
            return false;
        }
        auto* next = new HandlerSet<Fn>();
        for (int i = 0; i < old.count; ++i) {
            if (old.entries[i].priority == priority) {
                // This copy was never published, so no reader can hold it and it may be freed,
                // unlike a set that was once current.
                delete next;
                return false;
            }
        }
        // Lower priorities keep their places and higher ones move up by one. With priorities 1 and
        // 5 present, inserting 3 stops at index 1, puts the new entry there and copies 5 to index
        // 2.
        int at = 0;
        while (at < old.count && old.entries[at].priority < priority) {
            next->entries[at] = old.entries[at];
            ++at;
        }
        next->entries[at] = {handler, priority};
        for (int i = at; i < old.count; ++i) {
            next->entries[i + 1] = old.entries[i];
        }
        next->count = old.count + 1;
        // The release store comes after the copy is complete; a fault that loads the pointer with
        // acquire sees every entry and the count.
        current.store(next, std::memory_order_release);
        return true;
    }
};

PublishedSet<SignalDispatch::AccessViolationHandler> g_access_violation;
PublishedSet<SignalDispatch::IllegalInstructionHandler> g_illegal_instruction;

std::atomic<GuestSignalHook> g_guest_signal_hook{nullptr};
// Points at a flag owned by whoever set it, which must stay valid as long as it is set here
// because any later fault may read it.
std::atomic<const std::atomic<int>*> g_loading_flag{nullptr};
std::atomic<GuestModuleWalker> g_module_walker{nullptr};
std::atomic<CrashFilterHook> g_crash_filter{nullptr};
std::atomic<UnhandledNotice> g_unhandled_notice{nullptr};

// Read inside the fault path: initial-exec so that the access never allocates.
constinit thread_local void* t_guest_thread __attribute__((tls_model("initial-exec"))) = nullptr;

// The name is stored last and read first, so a reader that sees it also sees the base and size
// stored before it. A null name means no module is recorded, whatever base and size hold.
struct RecordedModule {
    std::atomic<const char*> name{nullptr};
    std::atomic<u64> base{0};
    std::atomic<u64> size{0};
} g_recorded;

// The call into host code that the last examined fault was inside. A fault address of 0 means
// there was none, and the other fields are then cleared too.
struct RecordedCall {
    std::atomic<u64> fault_address{0};
    std::atomic<u64> caller{0};
    std::atomic<const char*> signature{nullptr};
    std::atomic<const char*> name{nullptr};
} g_recorded_call;

// Written at registration, read by the fault path without a lock: an entry is complete before
// the count that publishes it; its platform name is given later, once, by registration.
struct NotedEntry {
    const char* signature;
    u64 entry;
    u64 body;
    u64 timed;
    std::atomic<const char*> name;
    bool shared; // registered under more than one name: only the body's own name is sure
};
constexpr std::size_t kMaxNotedEntries = 8192;
NotedEntry g_entries[kMaxNotedEntries];
std::atomic<std::size_t> g_entry_count{0};
std::mutex g_entry_mutex;
// Registration's way to an entry by its address (under the mutex; the fault path scans instead).
std::unordered_map<u64, std::size_t>& EntryIndex() {
    // Never destroyed, so registration may still use it while static objects are torn down.
    static auto* index = new std::unordered_map<u64, std::size_t>();
    return *index;
}

// A plain scan in the order of noting, because the fault path may not take the mutex that guards
// the index. The first match wins when an address was noted twice. Address 0 finds nothing:
// otherwise it would match each entry that was noted without a timed twin.
const NotedEntry* FindNoted(u64 function) {
    const std::size_t n = g_entry_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; function != 0 && i < n; ++i) {
        const NotedEntry& e = g_entries[i];
        if (e.entry == function || e.body == function || e.timed == function) {
            return &e;
        }
    }
    return nullptr;
}

// A null entry records a call whose function is unknown: the caller's address stays, signature and
// name become null. The fault address goes last with release, to pair with the acquire load in
// RecordedLibraryCall.
void RecordCall(u64 fault_address, u64 caller, const NotedEntry* entry) {
    g_recorded_call.signature.store(entry != nullptr ? entry->signature : nullptr, std::memory_order_relaxed);
    g_recorded_call.name.store(entry != nullptr ? entry->name.load(std::memory_order_acquire) : nullptr,
                               std::memory_order_relaxed);
    g_recorded_call.caller.store(caller, std::memory_order_relaxed);
    g_recorded_call.fault_address.store(fault_address, std::memory_order_release);
}

s32 ReadS32(u64 address, bool* ok) {
    s32 value = 0;
    *ok = ReadUnfaulted(address, &value, sizeof(value));
    return value;
}

// An unreadable slot gives 0, which FindNoted treats as no entry, so callers need no separate
// failure path.
u64 ReadSlot(u64 address) {
    u64 value = 0;
    return ReadUnfaulted(address, &value, sizeof(value)) ? value : 0;
}

// Where the guest's call that returns to `return_address` went, read from its call instruction:
// through a rip-relative slot (ff 15), or directly (e8) to the entry or to a stub that jumps
// through a slot (ff 25, after an optional endbr64 and bnd prefix). 0 when neither: a call
// through a register names no target that is still known.
u64 CallTarget(u64 return_address) {
    u8 op[2];
    bool ok = false;
    // The indirect call is 6 bytes long, two of opcode and four of displacement, so it starts 6
    // before the return address. A failed read here is no failure yet: the shorter direct call is
    // tried next.
    if (ReadUnfaulted(return_address - 6, op, sizeof(op)) && op[0] == 0xFF && op[1] == 0x15) {
        const s32 disp = ReadS32(return_address - 4, &ok);
        // The displacement counts from the end of the instruction, which is the return address
        // itself. A return address of 0x1006 and a displacement of 0x200 give the slot at 0x1206,
        // and the call went to the address stored there.
        return ok ? ReadSlot(return_address + static_cast<s64>(disp)) : 0;
    }
    if (!ReadUnfaulted(return_address - 5, op, 1) || op[0] != 0xE8) {
        return 0;
    }
    // If the displacement cannot be read, `ok` is false and the target is meaningless, so it must
    // be tested before the lookup. A target that is a noted entry is the answer; another one may
    // be a stub and is examined below.
    const u64 target = return_address + static_cast<s64>(ReadS32(return_address - 4, &ok));
    if (!ok || FindNoted(target) != nullptr) {
        return ok ? target : 0;
    }
    // Room for the longest stub form: 4 bytes of endbr64, 1 of prefix and 6 of jump.
    u8 stub[11];
    if (!ReadUnfaulted(target, stub, sizeof(stub))) {
        return 0;
    }
    std::size_t at = 0;
    if (stub[0] == 0xF3 && stub[1] == 0x0F && stub[2] == 0x1E && stub[3] == 0xFA) {
        at = 4;
    }
    if (stub[at] == 0xF2) {
        ++at;
    }
    if (stub[at] != 0xFF || stub[at + 1] != 0x25) {
        return 0;
    }
    s32 disp;
    std::memcpy(&disp, stub + at + 2, sizeof(disp));
    // The jump's displacement counts from the end of its 6 bytes. With both prefixes `at` is 5, so
    // the slot lies at target + 11 + disp; with neither it lies at target + 6 + disp.
    return ReadSlot(target + at + 6 + static_cast<s64>(disp));
}

// A fault in host code on a guest thread, whose first caller outside host code lies in a guest
// module: the module of that caller, and the entry its call went to. The call instruction names
// it even when the entry went on into code of its own (a tail call into another function);
// otherwise the function the call entered does, when it is an entry.
bool FindLibraryCaller(const ExceptionPointers& pointers, GuestModule* module, u64* caller,
                       const NotedEntry** entry) {
    if (pointers.context == nullptr || !IsHostCode(pointers.record.address)) {
        return false;
    }
    FaultFrames frames;
    CollectFaultFrames(*pointers.context, &frames);
    // -1 means the walk met no frame outside host code. 0 would mean the faulting instruction
    // itself is outside, so no host function was called.
    if (frames.first_outside_host <= 0) {
        return false;
    }
    *caller = frames.pcs[frames.first_outside_host];
    if (!FindGuestModule(*caller, module)) {
        return false;
    }
    *entry = FindNoted(CallTarget(*caller));
    // The call instruction named no known entry, for example because the call went through a
    // register, so the function start found by the frame walk is tried. The entry may still be
    // null after this; the caller's module alone is enough for success.
    if (*entry == nullptr) {
        *entry = FindNoted(frames.entered_function);
    }
    return true;
}

// Only the value 1 counts as loading; without a flag the game is taken as not loading.
bool GameLoading() {
    const std::atomic<int>* flag = g_loading_flag.load(std::memory_order_acquire);
    return flag != nullptr && flag->load(std::memory_order_relaxed) == 1;
}

bool RemoveDispatcher() {
    RemoveHandler(&SignalDispatch::Dispatch);
    return true;
}

// The last steps for a fault that nobody took. It returns false so that the chain goes on, but on
// a guest thread GuestFaultFilter may end the process before that.
bool Unhandled(ExceptionPointers* pointers) {
    // The notice goes out only while Dispatch is the chain's last handler; with another one behind
    // it, the fault could still be taken.
    if (const UnhandledNotice notice = g_unhandled_notice.load(std::memory_order_acquire);
        notice != nullptr && IsLastHandler(&SignalDispatch::Dispatch)) {
        notice(pointers);
    }
    if (Common::Log::Enabled(Common::Log::Class::Debug, Common::Log::Level::Critical)) {
        // Formatted on the stack: this runs inside the signal handler.
        char line[160];
        const auto result = fmt::format_to_n(line, sizeof(line) - 1,
                                             "Orbis Debug [5]: Unhandled Exception code {:#x} at {:#x}",
                                             pointers->record.code, pointers->record.address);
        Common::Log::TryWriteLine(std::string_view(line, result.out - line));
    }
    if (t_guest_thread != nullptr) {
        GuestFaultFilter(pointers);
    }
    return false;
}

// Delivers the guest signal; `honour_flag` false treats the game-loading flag as not set.
bool Deliver(ExceptionPointers* pointers, GuestSignal signal, bool honour_flag) {
    void* guest = t_guest_thread;
    const GuestSignalHook hook = g_guest_signal_hook.load(std::memory_order_acquire);
    if (guest != nullptr && hook != nullptr) {
        GuestSigInfo info{};
        info.signo = signal.signal;
        info.code = signal.code;
        info.address = pointers->record.address;
        GuestSignalContext context;
        // The hook gets a copy of the registers, and nothing here copies it back. A change takes
        // effect only when it is written to the host context, as WriteBackGuestContext does
        // through `host`.
        BuildGuestContext(*pointers->context, &context);
        if (hook(guest, signal.signal, &info, &context)) {
            return true;
        }
    }
    // While the game loads, such a fault passes on silently: no notice, no log line and no crash
    // filter.
    if (honour_flag && GameLoading()) {
        return false;
    }
    return Unhandled(pointers);
}

} // namespace

// Fills the guest's view of the interrupted registers. Fields not assigned here, the flags among
// them, stay zero from the memset.
void BuildGuestContext(const ucontext_t& host, GuestSignalContext* out) {
    std::memset(&out->uc, 0, sizeof(out->uc));
    const greg_t* g = host.uc_mcontext.gregs;
    GuestMcontext& m = out->uc.mcontext;
    m.rdi = g[REG_RDI];
    m.rsi = g[REG_RSI];
    m.rdx = g[REG_RDX];
    m.rcx = g[REG_RCX];
    m.r8 = g[REG_R8];
    m.r9 = g[REG_R9];
    m.rax = g[REG_RAX];
    m.rbx = g[REG_RBX];
    m.rbp = g[REG_RBP];
    m.r10 = g[REG_R10];
    m.r11 = g[REG_R11];
    m.r12 = g[REG_R12];
    m.r13 = g[REG_R13];
    m.r14 = g[REG_R14];
    m.r15 = g[REG_R15];
    // The host packs cs, gs and fs into one word: cs in bits 0-15, gs 16-31, fs 32-47.
    const u64 segments = static_cast<u64>(g[REG_CSGSFS]);
    // The cast keeps the low 16 bits after the shift, so each selector comes out without its
    // neighbours.
    m.gs = static_cast<u16>(segments >> 16);
    m.fs = static_cast<u16>(segments >> 32);
    m.rip = g[REG_RIP];
    m.rsp = g[REG_RSP];
    // Keeps a writable way back to the interrupted context for WriteBackGuestContext. The pointer
    // is good only while the signal handler that owns the context is running.
    out->host = const_cast<ucontext_t*>(&host);
}

// Copies the general registers, rip and rsp back, so the thread resumes with what the guest's
// handler left. Changes to gs and fs are dropped. A context without a host pointer is left alone.
void WriteBackGuestContext(const GuestSignalContext& guest) {
    if (guest.host == nullptr) {
        return;
    }
    greg_t* g = guest.host->uc_mcontext.gregs;
    const GuestMcontext& m = guest.uc.mcontext;
    g[REG_RDI] = m.rdi;
    g[REG_RSI] = m.rsi;
    g[REG_RDX] = m.rdx;
    g[REG_RCX] = m.rcx;
    g[REG_R8] = m.r8;
    g[REG_R9] = m.r9;
    g[REG_RAX] = m.rax;
    g[REG_RBX] = m.rbx;
    g[REG_RBP] = m.rbp;
    g[REG_R10] = m.r10;
    g[REG_R11] = m.r11;
    g[REG_R12] = m.r12;
    g[REG_R13] = m.r13;
    g[REG_R14] = m.r14;
    g[REG_R15] = m.r15;
    g[REG_RIP] = m.rip;
    g[REG_RSP] = m.rsp;
}

void SetGuestSignalHook(GuestSignalHook hook) { g_guest_signal_hook.store(hook, std::memory_order_release); }
void SetCurrentGuestThread(void* guest_thread) { t_guest_thread = guest_thread; }
void* CurrentGuestThread() { return t_guest_thread; }
void SetGameLoadingFlag(const std::atomic<int>* flag) { g_loading_flag.store(flag, std::memory_order_release); }
void SetGuestModuleWalker(GuestModuleWalker walker) { g_module_walker.store(walker, std::memory_order_release); }
void SetCrashFilter(CrashFilterHook filter) { g_crash_filter.store(filter, std::memory_order_release); }
void SetUnhandledNotice(UnhandledNotice notice) { g_unhandled_notice.store(notice, std::memory_order_release); }

void WalkGuestModules(GuestModuleVisitor visit, void* user) {
    if (const GuestModuleWalker walker = g_module_walker.load(std::memory_order_acquire)) {
        walker(visit, user);
    }
}

// Asks the walker for each module and copies out the one that holds the address. Without a walker
// no address belongs to a guest module, and `out` is untouched when nothing matches.
bool FindGuestModule(u64 address, GuestModule* out) {
    struct Search {
        u64 address;
        GuestModule* out;
        bool found;
    } search{address, out, false};
    WalkGuestModules(
        [](const GuestModule& module, void* user) {
            auto* s = static_cast<Search*>(user);
            // The first test also keeps the subtraction in the second from wrapping below zero.
            // With base 0x400000, low 0x1000 and size 0x5000, addresses 0x401000 to 0x404fff
            // match.
            if (s->address >= module.base + module.low && s->address - module.base < module.size) {
                *s->out = module;
                s->found = true;
            }
            return s->found;
        },
        &search);
    return search.found;
}

GuestModule RecordedGuestModule() {
    return {g_recorded.name.load(std::memory_order_acquire), g_recorded.base.load(), g_recorded.size.load()};
}

FaultedLibraryCall RecordedLibraryCall() {
    // Loaded first, with acquire: the fields read after it are then at least as new as this
    // address.
    const u64 at = g_recorded_call.fault_address.load(std::memory_order_acquire);
    return {at, g_recorded_call.caller.load(std::memory_order_relaxed),
            g_recorded_call.signature.load(std::memory_order_relaxed),
            g_recorded_call.name.load(std::memory_order_relaxed)};
}

// The slot is filled in before the count grows, because a fault on another thread scans up to the
// count without the mutex. Entries are never removed or moved, so a pointer from FindNoted stays
// good.
void NoteLibraryEntry(const char* signature, u64 entry, u64 body, u64 timed) {
    std::lock_guard lock(g_entry_mutex);
    const std::size_t n = g_entry_count.load(std::memory_order_relaxed);
    if (n == kMaxNotedEntries) {
        return;
    }
    NotedEntry& e = g_entries[n];
    e.signature = signature;
    e.entry = entry;
    e.body = body;
    e.timed = timed;
    e.name.store(nullptr, std::memory_order_relaxed);
    e.shared = false;
    // Keeps the first index when the address is already known, which is also the entry FindNoted
    // returns.
    EntryIndex().try_emplace(entry, n);
    g_entry_count.store(n + 1, std::memory_order_release);
}

void NameLibraryEntry(u64 entry, const char* name) {
    std::lock_guard lock(g_entry_mutex);
    const auto it = EntryIndex().find(entry);
    if (it == EntryIndex().end()) {
        return;
    }
    NotedEntry& e = g_entries[it->second];
    const char* had = e.name.load(std::memory_order_relaxed);
    // Names are compared by their text, so giving the same name again changes nothing. Once an
    // entry is shared, further names are ignored and it stays nameless.
    if (e.shared || (had != nullptr && std::strcmp(had, name) == 0)) {
        return;
    }
    if (had == nullptr) {
        e.name.store(name, std::memory_order_release);
    } else {
        // One body behind several names: which one the guest called is not known.
        e.shared = true;
        e.name.store(nullptr, std::memory_order_release);
    }
}

const char* FindLibraryEntryForTest(u64 function) {
    const NotedEntry* e = FindNoted(function);
    return e != nullptr ? e->signature : nullptr;
}

const char* LibraryEntryNameForTest(u64 function) {
    const NotedEntry* e = FindNoted(function);
    return e != nullptr ? e->name.load(std::memory_order_acquire) : nullptr;
}

// Narrows the text step by step: the value of f, then what the template brackets enclose, then the
// part after the last "::". Text without " f = " goes through the later steps whole, and a null
// signature gives an empty name.
std::size_t LibraryCallName(const char* signature, char* out, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view text = signature != nullptr ? signature : "";
    // "... [with auto f = Name; ...]": the function follows "f = ", up to the next ';' or the end.
    if (const std::size_t at = text.find(" f = "); at != std::string_view::npos) {
        text.remove_prefix(at + 5);
        int depth = 0;
        std::size_t end = 0;
        // A ';' or ']' ends the name only outside angle brackets, so one inside a template
        // argument does not cut it short.
        for (; end < text.size(); ++end) {
            const char c = text[end];
            depth += c == '<' ? 1 : c == '>' ? -1 : 0;
            if (depth == 0 && (c == ';' || c == ']')) {
                break;
            }
        }
        text = text.substr(0, end);
    }
    // A wrapper template names the body it wraps: "Wrapper<Ns::body>::wrap" is "body".
    for (std::size_t open = text.find('<'), close = text.rfind('>');
         open != std::string_view::npos && close != std::string_view::npos && open < close;
         open = text.find('<'), close = text.rfind('>')) {
        // Each round drops the outermost pair of brackets with what surrounds it, so nested
        // wrappers end at the innermost text. This must come before the cut at the last "::",
        // which would otherwise leave "wrap" for "Ns::Wrapper<Ns::posix_close>::wrap".
        text = text.substr(open + 1, close - open - 1);
    }
    while (!text.empty() && (text.front() == '&' || text.front() == ' ')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    if (const std::size_t colons = text.rfind("::"); colons != std::string_view::npos) {
        text.remove_prefix(colons + 2);
    }
    // One byte is kept for the NUL: a size of 8 turns "scePadRead" into "scePadR" and returns 7.
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

// Returns only when the fault cannot be tied to a guest module; otherwise the process ends here.
// The module and the call are recorded first, so that the crash filter can read them.
void GuestFaultFilter(ExceptionPointers* pointers) {
    GuestModule module{};
    u64 caller = 0;
    const NotedEntry* entry = nullptr;
    if (FindGuestModule(pointers->record.address, &module)) {
        // The fault lies in the guest's own code, so a call recorded by an earlier fault must not
        // be reported with it.
        RecordCall(0, 0, nullptr);
    } else if (FindLibraryCaller(*pointers, &module, &caller, &entry)) {
        RecordCall(pointers->record.address, caller, entry);
    } else {
        RecordCall(0, 0, nullptr);
        // Clearing the name is enough to mark that no module is recorded.
        g_recorded.name.store(nullptr, std::memory_order_release);
        return;
    }
    g_recorded.base.store(module.base);
    g_recorded.size.store(module.size);
    g_recorded.name.store(module.name, std::memory_order_release);
    if (const CrashFilterHook filter = g_crash_filter.load(std::memory_order_acquire)) {
        filter(pointers);
    }
    // The host keeps the low byte of an exit status.
    Host::TerminateProcess(static_cast<int>(pointers->record.code & 0xFF));
}

// Joins at the back of the chain, so handlers already in it see each fault before Dispatch does.
SignalDispatch::SignalDispatch() {
    if (!AddHandler(&SignalDispatch::Dispatch, Position::Last)) {
        Common::AssertFail("src/orbis/core/signals", 322, "SignalDispatch",
                           "Assertion Failed!\nFailed to register exception handler.");
    }
    Common::SetDispatcherRemover(&RemoveDispatcher);
}

SignalDispatch& SignalDispatch::Instance() {
    // Never destroyed: faults can arrive while static objects are being torn down.
    static SignalDispatch* const instance = new SignalDispatch();
    return *instance;
}

// Lower priorities are asked first. False means that the priority is taken or the set is full.
bool SignalDispatch::AddAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    return g_access_violation.Insert(handler, priority);
}

bool SignalDispatch::AddIllegalInstructionHandler(IllegalInstructionHandler handler, u32 priority) {
    return g_illegal_instruction.Insert(handler, priority);
}

// The chain's handler: true resumes the thread with the context as it now stands, false passes the
// fault on.
bool SignalDispatch::Dispatch(int sig, siginfo_t* info, ucontext_t* context) {
    ExceptionPointers pointers;
    DescribeFault(sig, info, context, &pointers);
    const u32 code = pointers.record.code;
    switch (code) {
    case kExceptionAccessViolation: {
        const auto& set = *g_access_violation.current.load(std::memory_order_acquire);
        for (int i = 0; i < set.count; ++i) {
            if (set.entries[i].handler(&pointers, pointers.record.parameters[1])) {
                return true;
            }
        }
        // Passing false means that a loading game does not silence this fault: if the guest does
        // not take it, it is reported as unhandled.
        return Deliver(&pointers, GuestSignalOf(code), false);
    }
    case kExceptionIllegalInstruction:
    case kExceptionPrivilegedInstruction: {
        const bool privileged = code == kExceptionPrivilegedInstruction;
        // Handlers see an illegal instruction at any time, but a privileged one only while the
        // game is loading.
        if (!privileged || GameLoading()) {
            const auto& set = *g_illegal_instruction.current.load(std::memory_order_acquire);
            for (int i = 0; i < set.count; ++i) {
                if (set.entries[i].handler(&pointers)) {
                    return true;
                }
            }
        }
        // A privileged instruction is never the guest's to handle.
        return privileged ? Unhandled(&pointers) : Deliver(&pointers, GuestSignalOf(code), false);
    }
    default:
        break;
    }
    const GuestSignal signal = GuestSignalOf(code);
    // Signal number 0 means the code has no guest signal, so there is nothing to deliver and only
    // the loading flag decides whether the fault is reported.
    if (signal.signal != 0) {
        return Deliver(&pointers, signal, true);
    }
    if (GameLoading()) {
        return false;
    }
    return Unhandled(&pointers);
}

} // namespace Core::Signals
