/*
 * Builds a small guest module from C and assembly source, loads it through the linker into a
 * running guest runtime, and gives the tests its base address and symbols. Make does this in a
 * fixed order: compile, create the file tables, start the runtime, write and load the module,
 * relocate. Guest keeps the one result for the whole process, and a failed step leaves its reason
 * in the error text, which tests check before they use anything else. RunOnGuestThread runs a test
 * body on a thread made by the emulated pthread calls, so the body has a current guest thread.
 */
#include "signals_env.h"

#include <gtest/gtest.h>

#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "support/guest_runtime/guest_runtime.h"

namespace SignalsTest {

namespace {

// The handlers copy signal, code and context into globals the tests read by name. In the context,
// rax is at byte 120, rip at 224, the flags at 240 and rsp at 248; in the info record, the code is
// at 8 and the address at 24. With resume_at set, a handler rewrites rip and rax, so run_fault(0)
// faults at ud2_at, goes on at ud2_resume and returns 0x5a. With resume_at zero the context stays
// as it was, and setting stop_spinning ends the loops. action_t must keep the layout of the
// kernel's action record, padding included.
constexpr const char* kSource = R"(
typedef struct { unsigned long handler; int flags; unsigned int mask[4]; unsigned int pad; } action_t;
int (*k_sigaction)(int, const action_t*, action_t*);
int (*k_install)(int, void (*)(int, unsigned char*));
int (*k_remove)(int);
void* (*k_self)(void);
int (*k_usleep)(unsigned);
/* Called only through call_at_mark. */
void *k_raise, *k_pthread_kill, *k_raise_exception, *k_sigprocmask, *k_pthread_sigmask, *k_sigsuspend;

volatile int seen_sig, seen_code, calls, seen_no_context;
volatile unsigned long seen_addr, seen_rip, seen_rsp, seen_rdi, seen_rbx, seen_r12;
void* volatile seen_thread;
unsigned long resume_at;
volatile int stop_spinning;
volatile int slept;

static void record_context(unsigned char* uc) {
    seen_no_context = uc == 0;
    if (uc == 0) {
        seen_rip = seen_rsp = seen_rdi = seen_rbx = seen_r12 = 0;
        seen_thread = k_self();
        __atomic_add_fetch(&calls, 1, __ATOMIC_ACQ_REL);
        return;
    }
    seen_rip = *(unsigned long*)(uc + 224);
    seen_rsp = *(unsigned long*)(uc + 248);
    seen_rdi = *(unsigned long*)(uc + 72);
    seen_rbx = *(unsigned long*)(uc + 128);
    seen_r12 = *(unsigned long*)(uc + 160);
    if (resume_at) {
        /* Go on at the resume label with rax = 0x5a. */
        *(unsigned long*)(uc + 224) = resume_at;
        *(unsigned long*)(uc + 120) = 0x5a;
    }
    seen_thread = k_self();
    stop_spinning = 1;
    __atomic_add_fetch(&calls, 1, __ATOMIC_ACQ_REL);
}
static void info_handler(int sig, int* info, unsigned char* uc) {
    seen_sig = sig;
    seen_code = info[2];
    seen_addr = *(unsigned long*)((char*)info + 24);
    record_context(uc);
}
static void exception_handler(int sig, unsigned char* uc) {
    seen_sig = sig;
    seen_code = -1;
    record_context(uc);
}

int install(int sig, int exception) {
    if (exception) {
        return k_install(sig, exception_handler);
    }
    action_t a = {(unsigned long)info_handler, 0x40, {0, 0, 0, 0}, 0};
    return k_sigaction(sig, &a, 0);
}
int uninstall(int sig, int exception) {
    if (exception) {
        return k_remove(sig);
    }
    action_t a = {0, 0, {0, 0, 0, 0}, 0};
    return k_sigaction(sig, &a, 0);
}

long fault_ud2(void), fault_div(void), fault_int3(void), fault_load(long);
extern char ud2_at[], ud2_resume[], div_at[], div_resume[], int3_at[], int3_resume[], load_at[], load_resume[];
__asm__(
    ".text\n"
    "fault_ud2: mov $1, %eax\n ud2_at: ud2\n ud2_resume: ret\n"
    "fault_div: mov $1, %eax\n xor %edx, %edx\n xor %ecx, %ecx\n div_at: div %ecx\n div_resume: ret\n"
    "fault_int3: mov $1, %eax\n int3_at: int3\n int3_resume: ret\n"
    "fault_load: mov $1, %eax\n load_at: mov (%rdi), %rax\n load_resume: ret\n");

/* Runs one fault; returns what the faulting function returned. */
long run_fault(int which, unsigned long* fault_at) {
    switch (which) {
    case 0: resume_at = (unsigned long)ud2_resume; *fault_at = (unsigned long)ud2_at; return fault_ud2();
    case 1: resume_at = (unsigned long)div_resume; *fault_at = (unsigned long)div_at; return fault_div();
    case 2: resume_at = (unsigned long)int3_resume; *fault_at = (unsigned long)int3_at; return fault_int3();
    case 3: resume_at = (unsigned long)load_resume; *fault_at = (unsigned long)load_at; return fault_load(0x10);
    }
    return -1;
}

/* Moves the stack pointer back over a pushed word and sets the direction flag, which must not
   reach the resumed code. */
long fault_stack(void);
extern char stack_resume[];
__asm__(
    ".text\n"
    "fault_stack: push $0x1234\n ud2\n"
    "stack_resume: pushfq\n pop %rax\n and $0x400, %rax\n ret\n");
static void stack_handler(int sig, int* info, unsigned char* uc) {
    (void)sig;
    (void)info;
    *(unsigned long*)(uc + 248) += 8;
    *(unsigned long*)(uc + 224) = (unsigned long)stack_resume;
    *(unsigned long*)(uc + 240) |= 0x400;
    __atomic_add_fetch(&calls, 1, __ATOMIC_ACQ_REL);
}
int install_stack_handler(int sig) {
    action_t a = {(unsigned long)stack_handler, 0x40, {0, 0, 0, 0}, 0};
    return k_sigaction(sig, &a, 0);
}

/* A handler that faults itself: the nested fault reaches its own handler and both resume. */
long nested_result;
static void nesting_handler(int sig, int* info, unsigned char* uc) {
    (void)sig;
    (void)info;
    unsigned long outer = resume_at;
    resume_at = (unsigned long)load_resume;
    nested_result = fault_load(0x10);
    resume_at = outer;
    *(unsigned long*)(uc + 224) = resume_at;
    *(unsigned long*)(uc + 120) = 0x77;
}
int install_nesting(int sig) {
    action_t a = {(unsigned long)nesting_handler, 0x40, {0, 0, 0, 0}, 0};
    return k_sigaction(sig, &a, 0);
}

/* Busy in guest code until a handler stops it; `started` tells the test it spins. */
volatile int started;
long spin(void) {
    resume_at = 0;
    long rounds = 0;
    __atomic_store_n(&started, 1, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&stop_spinning, __ATOMIC_ACQUIRE)) {
        rounds++;
    }
    return rounds;
}
/* Blocked in a library call first (its result in slept), then busy in guest code until a handler
   stops it. */
long sleep_then_spin(unsigned micros) {
    resume_at = 0;
    __atomic_store_n(&started, 1, __ATOMIC_RELEASE);
    slept = k_usleep(micros);
    long seen_before = calls;
    while (!__atomic_load_n(&stop_spinning, __ATOMIC_ACQUIRE)) {
    }
    return seen_before;
}
/* Calls fn(a0, a1, a2) with known values in two registers a call preserves; the stack pointer at
   the call goes to *call_sp. */
long call_marked(void* fn, long a0, long a1, long a2, unsigned long* call_sp);
extern char marked_return[];
__asm__(
    ".text\n"
    "call_marked:\n"
    "    push %rbx\n"
    "    push %r12\n"
    "    sub $8, %rsp\n"
    "    mov %rsp, (%r8)\n"
    "    movabs $0x5eedc0de0b0b0001, %rbx\n"
    "    movabs $0x5eedc0de0b0b0002, %r12\n"
    "    mov %rdi, %rax\n"
    "    mov %rsi, %rdi\n"
    "    mov %rdx, %rsi\n"
    "    mov %rcx, %rdx\n"
    "    call *%rax\n"
    "marked_return:\n"
    "    add $8, %rsp\n"
    "    pop %r12\n"
    "    pop %rbx\n"
    "    ret\n");
unsigned long marked_at, marked_sp;
long call_at_mark(void* fn, long a0, long a1, long a2) {
    marked_at = (unsigned long)marked_return;
    return call_marked(fn, a0, a1, a2, &marked_sp);
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport KernelImport(const char* name) { return TestSupport::GuestImport(name); }

Environment Make() {
    Environment env;
    TestSupport::GuestSource source;
    source.code = kSource;
    // Each name on the left is a function pointer declared in kSource and must match it exactly;
    // relocation fills it with the address of the kernel call. The guest code calls through these
    // pointers without checking them, which is why unresolved imports are an error further down. A
    // new kernel call needs both the declaration and an entry here.
    source.imports = {{"k_sigaction", KernelImport("sigaction")},
                      {"k_install", KernelImport("sceKernelInstallExceptionHandler")},
                      {"k_remove", KernelImport("sceKernelRemoveExceptionHandler")},
                      {"k_self", KernelImport("pthread_self")},
                      {"k_usleep", KernelImport("usleep")},
                      {"k_raise", KernelImport("raise")},
                      {"k_pthread_kill", KernelImport("pthread_kill")},
                      {"k_raise_exception", TestSupport::GuestImport("sceKernelRaiseException", "libkernel_unity",
                                                                     "libkernel")},
                      {"k_sigprocmask", KernelImport("sigprocmask")},
                      {"k_pthread_sigmask", KernelImport("pthread_sigmask")},
                      {"k_sigsuspend", KernelImport("sigsuspend")}};
    source.exports = {{"init", Core::Loader::ComputeNid("zephSignalsInit")}};
    source.init = "init";
    // CompileGuest receives the error text to fill in, so a failed compile returns an environment
    // with no base and no symbols.
    const auto program = TestSupport::CompileGuest(source, &env.error);
    if (!program) {
        return env;
    }
    // Static, so the directory with the module file outlives this function and is removed only at
    // process exit.
    static TestSupport::TempDir dir;
    // The mount and handle tables are created before the runtime starts and before the module is
    // loaded by its path.
    Core::FileSys::CreateMountTableForTest();
    Core::FileSys::CreateHandleTableForTest();
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    const auto built = TestSupport::BuildSelf(program->spec);
    // The loader takes a path, so the built image goes through a file. The view carries an
    // explicit length because the image is binary and may contain zero bytes.
    const auto path = dir.Write("eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()),
                                                              built.bytes.size()));
    const s32 index = linker->LoadModule(path);
    if (index < 0) {
        env.error = "the module does not load";
        return env;
    }
    // Relocation comes after loading, and only then does the list of unresolved imports say
    // anything about this module. Stopping here gives a readable error instead of a jump through
    // an unfilled pointer in the middle of a test.
    linker->RelocateAll();
    if (!linker->UnresolvedImports().empty()) {
        env.error = "unresolved imports";
        return env;
    }
    // Set last, so an environment has a base and symbols only if all the steps before succeeded
    // and error is empty.
    env.base = linker->GetModule(index)->base_virtual_addr;
    env.symbols = program->symbols;
    return env;
}

// Thread entry in the form pthread creation expects. The argument points to the caller's own
// std::function, not to a copy, so the caller must keep it alive until the thread has ended.
void* RunBody(void* body) {
    (*static_cast<const std::function<void()>*>(body))();
    return nullptr;
}

} // namespace

// The static is initialised on the first call, once even if several threads arrive together. A
// failure is kept as well: later calls return the same error and do not try again, and the runtime
// is never started twice from here.
const Environment& Guest() {
    static const Environment env = Make();
    return env;
}

// Starts a new thread for each call and waits for it, so bodies can capture locals by reference
// and the caller can read what they wrote. The join is also what keeps body valid for RunBody. A
// failed ASSERT here returns from this function only, and one inside a body ends only that body;
// in both cases the calling test goes on.
void RunOnGuestThread(const std::function<void()>& body) {
    Libraries::Kernel::Pthread* t = nullptr;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_create_name_np(&t, nullptr, &RunBody,
                                                              const_cast<std::function<void()>*>(&body), "SignalTest"),
              0);
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(t, nullptr), 0);
}

} // namespace SignalsTest
