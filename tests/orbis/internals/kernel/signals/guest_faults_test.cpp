// Hardware faults of compiled guest code reach the handler the guest installed, through
// sigaction or the platform's exception-handler call, on the faulting thread, with the platform's
// signal numbers, codes and context; the handler's register changes say where the code goes on.
#include <cstring>
#include <gtest/gtest.h>

#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/signals/signals.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/kernel/signals/signals.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"

namespace {

namespace Kernel = Libraries::Kernel;

constexpr const char* kSource = R"(
typedef struct { unsigned long handler; int flags; unsigned int mask[4]; unsigned int pad; } action_t;
int (*k_sigaction)(int, const action_t*, action_t*);
int (*k_install)(int, void (*)(int, unsigned char*));
int (*k_remove)(int);

volatile int seen_sig, seen_code, calls;
volatile unsigned long seen_addr, seen_rip, seen_rsp, seen_rdi;
unsigned long resume_at;

static void record_context(unsigned char* uc) {
    seen_rip = *(unsigned long*)(uc + 224);
    seen_rsp = *(unsigned long*)(uc + 248);
    seen_rdi = *(unsigned long*)(uc + 72);
    /* Go on at the resume label with rax = 0x5a. */
    *(unsigned long*)(uc + 224) = resume_at;
    *(unsigned long*)(uc + 120) = 0x5a;
    calls++;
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
long run(int which, unsigned long* fault_at) {
    switch (which) {
    case 0: resume_at = (unsigned long)ud2_resume; *fault_at = (unsigned long)ud2_at; return fault_ud2();
    case 1: resume_at = (unsigned long)div_resume; *fault_at = (unsigned long)div_at; return fault_div();
    case 2: resume_at = (unsigned long)int3_resume; *fault_at = (unsigned long)int3_at; return fault_int3();
    case 3: resume_at = (unsigned long)load_resume; *fault_at = (unsigned long)load_at; return fault_load(0x10);
    }
    return -1;
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport KernelImport(const char* name) {
    TestSupport::ModuleImport import;
    import.nid = Core::Loader::NidOfSymbolName(name);
    import.library = import.module = "libkernel";
    import.plt = false;
    return import;
}

Kernel::ThreadSignals g_signals;
int g_guest_thread;

class GuestFaults : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::GuestSource source;
        source.code = kSource;
        source.exports = {{"install", Core::Loader::ComputeNid("zephInstall")},
                          {"uninstall", Core::Loader::ComputeNid("zephUninstall")},
                          {"run", Core::Loader::ComputeNid("zephRun")}};
        source.imports = {{"k_sigaction", KernelImport("sigaction")},
                          {"k_install", KernelImport("sceKernelInstallExceptionHandler")},
                          {"k_remove", KernelImport("sceKernelRemoveExceptionHandler")}};
        source.init = "init";
        std::string error;
        program_ = TestSupport::CompileGuest(source, &error);
        ASSERT_TRUE(program_) << error;
        Core::FileSys::CreateMountTable();
        Core::FileSys::CreateHandleTable();
        Core::ForgetModulePatchStates();
        Core::MemoryConfig config;
        config.compiled_sdk_version = 0x5000000;
        Core::MemoryManager::CreateInstance(config)->SetupMemoryRegions(0x20000000, true, true);
        linker_ = Core::CreateLinker();
        ElfInfo& info = ElfInfo::Create();
        info.filled = true;
        info.compiled_sdk_ver = 0x5000000;
        Kernel::RegisterKernelLibrary(&linker_->HleSymbols());
        const auto built = TestSupport::BuildSelf(program_->spec);
        const auto path = dir_.Write("eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()),
                                                                   built.bytes.size()));
        index_ = linker_->LoadModule(path);
        ASSERT_GE(index_, 0);
        linker_->RelocateAll();
        ASSERT_TRUE(linker_->UnresolvedImports().empty());
        // The test's own thread runs the guest code as a guest thread.
        g_signals.mask = {};
        Kernel::SetThreadSignalsLookup([](void* thread) { return thread == &g_guest_thread ? &g_signals : nullptr; });
        Core::Signals::SetCurrentGuestThread(&g_guest_thread);
    }
    void TearDown() override {
        Core::Signals::SetCurrentGuestThread(nullptr);
        Kernel::SetThreadSignalsLookup(nullptr);
        Core::MemoryManager::DestroyInstance();
    }

    template <typename F>
    F* Export(const char* name) {
        return reinterpret_cast<F*>(linker_->GetModule(index_)->FindExportByName(name));
    }
    template <typename T>
    T Guest(const char* name) {
        return *reinterpret_cast<volatile T*>(linker_->GetModule(index_)->base_virtual_addr + program_->symbols.at(name));
    }

    TestSupport::TempDir dir_;
    std::optional<TestSupport::GuestProgram> program_;
    Core::Linker* linker_ = nullptr;
    s32 index_ = -1;
};

struct FaultCase {
    const char* what;
    int which;
    s32 sig;
    s32 code;
};
const FaultCase kFaults[] = {
    {"ud2", 0, 4, 1},
    {"division by zero", 1, 8, 2},
    {"int3", 2, 5, 1},
    {"unmapped load", 3, 11, 1},
};

TEST_F(GuestFaults, SigactionHandlersSeeTheSignalCodeAndContextAndResume) {
    auto* install = Export<int(int, int)>("zephInstall");
    auto* uninstall = Export<int(int, int)>("zephUninstall");
    auto* run = Export<long(int, u64*)>("zephRun");
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(install(c.sig, 0), 0);
        const int calls = Guest<int>("calls");
        u64 fault_at = 0;
        EXPECT_EQ(run(c.which, &fault_at), 0x5a);
        EXPECT_EQ(Guest<int>("calls"), calls + 1);
        EXPECT_EQ(Guest<int>("seen_sig"), c.sig);
        EXPECT_EQ(Guest<int>("seen_code"), c.code);
        // The address is the faulting instruction; the context holds the interrupted registers.
        EXPECT_EQ(Guest<u64>("seen_addr"), fault_at);
        if (c.which == 2) {
            EXPECT_EQ(Guest<u64>("seen_rip"), fault_at + 1); // the breakpoint has been executed
        } else {
            EXPECT_EQ(Guest<u64>("seen_rip"), fault_at);
        }
        if (c.which == 3) {
            EXPECT_EQ(Guest<u64>("seen_rdi"), 0x10u);
        }
        EXPECT_NE(Guest<u64>("seen_rsp"), 0u);
        EXPECT_EQ(uninstall(c.sig, 0), 0);
    }
    // The signal was blocked only while its handler ran.
    EXPECT_EQ(g_signals.mask.bits[0], 0u);
}

TEST_F(GuestFaults, ExceptionHandlersGetTheSignalAndTheContext) {
    auto* install = Export<int(int, int)>("zephInstall");
    auto* uninstall = Export<int(int, int)>("zephUninstall");
    auto* run = Export<long(int, u64*)>("zephRun");
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.what);
        if (c.sig == 5) {
            // No exception handlers for breakpoints.
            EXPECT_EQ(static_cast<u32>(install(c.sig, 1)), 0x80020016u);
            continue;
        }
        ASSERT_EQ(install(c.sig, 1), 0);
        EXPECT_EQ(static_cast<u32>(install(c.sig, 1)), 0x80020023u);
        u64 fault_at = 0;
        EXPECT_EQ(run(c.which, &fault_at), 0x5a);
        EXPECT_EQ(Guest<int>("seen_sig"), c.sig);
        EXPECT_EQ(Guest<int>("seen_code"), -1);
        EXPECT_EQ(Guest<u64>("seen_rip"), fault_at);
        EXPECT_EQ(uninstall(c.sig, 1), 0);
        EXPECT_EQ(uninstall(c.sig, 1), 0);
    }
}

} // namespace
