// Guest code hands the kernel's calls pointers that no memory backs: each call answers its error
// (EFAULT in the call's own form; ENOMEM from msync, for a range that is not mapped; 0 from the
// event readers, which have no error) and the guest goes on. An attribute handle that names no
// attribute record is refused alike by the calls that take one.
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orbis/common/error_codes.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"

namespace {

// Compiles one guest program with a switch case for each row of kCalls, loads it through the
// linker, and runs the whole table once per kind of bad pointer. ProbeSource turns the rows into
// guest C, so a row's index is the only link between the case the guest runs and the result the
// host expects. The mount and handle tables have to exist before files are opened, and the memory
// manager is destroyed last, after the descriptors are closed. The constants give the forms in
// which an error can come back.
constexpr s64 kSce = static_cast<s32>(0x8002000E); // the sce forms' EFAULT
constexpr s64 kPosix = -1;                         // -1 with the guest errno
constexpr s64 kDirect = 14;                        // the pthread forms return the errno itself
constexpr s32 kEfault = 14;
constexpr s32 kEnomem = 12;
// The cast to s32 makes the code negative before it widens to 64 bits: 0x80020016 becomes
// -2147352554, the same value an int result has after the guest casts it to long. The low byte is
// the errno itself, 0x16 = 22, EINVAL.
constexpr s64 kSceEinval = static_cast<s32>(0x80020016);

// A row is mostly text: type and args are pasted into the guest's C source, so a mistake in them
// shows up when the guest program is compiled at run time, not when this test is built.
struct Call {
    // The plain platform name, which GuestImport takes together with the library. Rows may repeat
    // a name, since each row gets an import slot of its own.
    const char* import;
    const char* type; // the guest's function type
    // p: the bad pointer; ok: a good buffer; fd: a file; dir: a folder; word(at, v): `at` after
    // storing the word v there; quiet: a thread entry that returns at once
    const char* args;
    // Compared with the 64-bit value probe returns, so a 32-bit error code must be stored
    // sign-extended, as the constants above are.
    s64 result;
    s32 guest_errno; // checked when the result is kPosix
    const char* library = "libkernel";
};

// Rows may stand in any order, because case numbers and indexes both come from the position here.
// A call with several pointer arguments appears once per argument under test: sceKernelStat has a
// row with a bad path and one with a bad result buffer. The two kSceEinval rows do not use p at
// all: they store 0x10000 at ok + 128 and pass that address as the attribute, so their answer must
// be the same in all passes over the table.
constexpr Call kCalls[] = {
    {"sceKernelClockGettime", "int (*)(int, void*)", "0, p", kSce, 0},
    {"clock_gettime", "int (*)(int, void*)", "0, p", kPosix, kEfault},
    {"sceKernelClockGetres", "int (*)(int, void*)", "0, p", kSce, 0},
    {"gettimeofday", "int (*)(void*, void*)", "p, 0", kPosix, kEfault},
    {"sceKernelGettimeofday", "int (*)(void*)", "p", kSce, 0},
    {"sceKernelNanosleep", "int (*)(const void*, void*)", "p, 0", kSce, 0},
    {"nanosleep", "int (*)(const void*, void*)", "p, 0", kPosix, kEfault},
    {"sceKernelConvertUtcToLocaltime", "int (*)(long, void*, void*, void*)", "0, p, 0, 0", kSce, 0},
    {"sceKernelOpen", "int (*)(const char*, int, int)", "p, 0, 0", kSce, 0},
    {"open", "int (*)(const char*, int, int)", "p, 0, 0", kPosix, kEfault},
    {"sceKernelStat", "int (*)(const char*, void*)", "p, ok", kSce, 0},
    {"sceKernelStat", "int (*)(const char*, void*)", "\"/app0/hello.txt\", p", kSce, 0},
    {"sceKernelFstat", "int (*)(int, void*)", "(int)fd, p", kSce, 0},
    {"sceKernelMkdir", "int (*)(const char*, int)", "p, 0777", kSce, 0},
    {"sceKernelRename", "int (*)(const char*, const char*)", "\"/app0/hello.txt\", p", kSce, 0},
    {"sceKernelUnlink", "int (*)(const char*)", "p", kSce, 0},
    {"sceKernelRead", "long (*)(int, void*, unsigned long)", "(int)fd, p, 16", kSce, 0},
    {"read", "long (*)(int, void*, unsigned long)", "(int)fd, p, 16", kPosix, kEfault},
    {"sceKernelWrite", "long (*)(int, const void*, unsigned long)", "(int)fd, p, 16", kSce, 0},
    {"sceKernelPread", "long (*)(int, void*, unsigned long, long)", "(int)fd, p, 16, 0", kSce, 0},
    {"_readv", "long (*)(int, const void*, int)", "(int)fd, p, 1", kPosix, kEfault},
    {"sceKernelGetdents", "long (*)(int, void*, unsigned long)", "(int)dir, p, 512", kSce, 0},
    {"select", "int (*)(int, void*, void*, void*, void*)", "1, p, 0, 0, 0", kPosix, kEfault},
    {"sceKernelCreateEqueue", "int (*)(void*, const char*)", "p, \"queue\"", kSce, 0},
    {"sceKernelCreateEqueue", "int (*)(void*, const char*)", "ok, p", kSce, 0},
    {"sceKernelWaitEqueue", "int (*)(unsigned long, void*, int, void*, void*)", "0, p, 1, 0, 0", kSce, 0},
    {"sceKernelAddHRTimerEvent", "int (*)(unsigned long, int, const void*, unsigned long)", "0, 0, p, 0", kSce, 0},
    {"kevent", "int (*)(int, const void*, int, void*, int, const void*)", "0, p, 1, 0, 0, 0", kPosix, kEfault, "libScePosix"},
    {"sceKernelGetEventId", "unsigned long (*)(const void*)", "p", 0, 0},
    {"sceKernelGetEventFilter", "int (*)(const void*)", "p", 0, 0},
    {"sceKernelGetEventData", "long (*)(const void*)", "p", 0, 0},
    {"sceKernelGetEventUserData", "unsigned long (*)(const void*)", "p", 0, 0},
    {"msync", "int (*)(void*, unsigned long, int)", "p, 16, 0", kPosix, kEnomem},
    {"sceKernelAllocateDirectMemory", "int (*)(long, long, unsigned long, unsigned long, int, void*)",
     "0, 0x10000000, 0x4000, 0, 0, p", kSce, 0},
    {"sceKernelMapFlexibleMemory", "int (*)(void*, unsigned long, int, int)", "p, 0x4000, 3, 0", kSce, 0},
    {"sceKernelVirtualQuery", "int (*)(const void*, int, void*, unsigned long)", "ok, 0, p, 65", kSce, 0},
    {"sceKernelQueryMemoryProtection", "int (*)(void*, void*, void*, void*)", "ok, p, 0, 0", kSce, 0},
    {"scePthreadMutexInit", "int (*)(void*, const void*, const char*)", "p, 0, \"mutex\"", kSce, 0},
    {"scePthreadMutexInit", "int (*)(void*, const void*, const char*)",
     "(char*)ok + 64, word((char*)ok + 128, 0x10000), \"mutex\"", kSceEinval, 0},
    {"scePthreadCreate", "int (*)(void*, const void*, void*, void*, const char*)",
     "ok, word((char*)ok + 128, 0x10000), (void*)quiet, 0, \"thread\"", kSceEinval, 0},
    {"scePthreadCreate", "int (*)(void*, const void*, void*, void*, const char*)", "ok, 0, (void*)quiet, 0, p",
     kSce, 0},
    {"pthread_mutex_lock", "int (*)(void*)", "p", kDirect, 0},
    {"pthread_mutex_unlock", "int (*)(void*)", "p", kDirect, 0},
    {"pthread_mutex_trylock", "int (*)(void*)", "p", kDirect, 0},
    {"pthread_cond_signal", "int (*)(void*)", "p", kDirect, 0},
    {"pthread_rwlock_rdlock", "int (*)(void*)", "p", kDirect, 0},
    {"sem_post", "int (*)(void*)", "p", kPosix, kEfault},
    {"pthread_attr_init", "int (*)(void*)", "p", kDirect, 0},
    {"scePthreadAttrInit", "int (*)(void*)", "p", kSce, 0},
    {"pthread_once", "int (*)(void*, void*)", "p, ok", kDirect, 0},
    {"pthread_rename_np", "int (*)(void*, const char*)", "0, p", kDirect, 0},
    {"sceKernelCreateSema", "int (*)(void*, const char*, int, int, int, void*)", "p, \"sema\", 0, 0, 1, 0", kSce, 0},
    {"sceKernelCreateSema", "int (*)(void*, const char*, int, int, int, void*)", "ok, p, 0, 0, 1, 0", kSce, 0},
    {"sceKernelCreateSema", "int (*)(void*, const char*, int, int, int, void*)", "ok, \"sema\", 0, 0, 1, p", kSce, 0},
    {"sceKernelSettimeofday", "int (*)(const void*, const void*)", "p, 0", kSce, 0},
    {"sceKernelSettimeofday", "int (*)(const void*, const void*)", "0, p", kSce, 0},
    {"settimeofday", "int (*)(const void*, const void*)", "p, 0", kPosix, kEfault, "libScePosix"},
    {"sigemptyset", "int (*)(void*)", "p", kPosix, kEfault},
    {"sigprocmask", "int (*)(int, const void*, void*)", "1, p, 0", kPosix, kEfault},
    {"_sigprocmask", "int (*)(int, const void*, void*)", "1, 0, p", kPosix, kEfault},
    {"pthread_sigmask", "int (*)(int, const void*, void*)", "1, p, 0", kDirect, 0},
    {"sigaction", "int (*)(int, const void*, void*)", "2, p, 0", kPosix, kEfault},
    {"sceKernelGetModuleInfoFromAddr", "int (*)(unsigned long, int, void*)", "(unsigned long)ok, 0, p", kSce, 0},
    {"sceKernelGetCompiledSdkVersion", "int (*)(void*)", "p", kSce, 0},
    {"sceKernelUuidCreate", "int (*)(void*)", "p", kSce, 0},
    {"sceKernelLoadStartModule", "int (*)(const char*, unsigned long, const void*, unsigned, const void*, void*)",
     "p, 0, 0, 0, 0, 0", kSce, 0},
    {"sceKernelDlsym", "int (*)(int, const char*, void*)", "0, p, ok", kSce, 0},
};

// Finds the first row with this name, so for a repeated import the later rows cannot be reached
// this way.
int IndexOf(std::string_view import) {
    for (std::size_t i = 0; i < std::size(kCalls); ++i) {
        if (kCalls[i].import == import) {
            return static_cast<int>(i);
        }
    }
    // No case in the guest's switch matches -1, so probe would then return its start value 0x7777
    // and the caller's expectation would fail.
    return -1;
}

// One guest program: probe(i, ...) makes call i of the table and hands back its result and the
// guest errno it left.
TestSupport::GuestSource ProbeSource() {
    TestSupport::GuestSource source;
    std::string slots;
    std::string cases;
    // Each row adds a slot variable, a case that calls through it, and the import that fills it;
    // all three carry the same i and must stay in step.
    for (std::size_t i = 0; i < std::size(kCalls); ++i) {
        const Call& c = kCalls[i];
        slots += fmt::format("void* slot_{};\n", i);
        // Slots are plain void pointers, so the row's type is cast on at the call. Row 0 becomes:
        // case 0: r = (long)((int (*)(int, void*))slot_0)(0, p); break; and since the call binds
        // tighter than the outer cast, it is the result that widens to long.
        cases += fmt::format("    case {}: r = (long)(({})slot_{})({}); break;\n", i, c.type, i, c.args);
        source.imports[fmt::format("slot_{}", i)] = TestSupport::GuestImport(c.import, c.library, "libkernel");
    }
    // The guest reads its errno through the kernel's own __error entry, so the test sees the value
    // a game would see.
    source.imports["error_slot"] = TestSupport::GuestImport("__error");
    // The slots must be declared before the code that uses them, and the cases go inside the
    // switch. The guest clears its errno before each call, so a value left by an earlier row
    // cannot satisfy the check, and r starts at 0x7777, a result no row expects.
    source.code = slots + R"(
int* (*error_slot)(void);
static void* word(void* at, unsigned long v) {
    *(unsigned long*)at = v;
    return at;
}
static void* quiet(void* arg) { return arg; }
long probe(int i, void* p, void* ok, long fd, long dir, int* err) {
    long r = 0x7777;
    *error_slot() = 0;
    switch (i) {
)" + cases + R"(
    }
    *err = *error_slot();
    return r;
}
int init(void) { return 0; }
)";
    // The guest function is called probe in C but is exported under the NID of another name; the
    // lookup after loading has to use that same name.
    source.exports = {{"probe", Core::Loader::ComputeNid("zephGuestProbe")}};
    source.init = "init";
    return source;
}

// The probe runs in the test's own process, so a call that touched a bad pointer without handling
// the fault would end the whole test program instead of failing one expectation.
TEST(BadPointers, EveryKernelCallAnswersItsErrorAndTheGuestGoesOn) {
    std::string error;
    const auto program = TestSupport::CompileGuest(ProbeSource(), &error);
    ASSERT_TRUE(program) << error;

    TestSupport::TempDir dir;
    dir.Write("game/hello.txt", "hello");
    Core::FileSys::CreateMountTableForTest();
    Core::FileSys::CreateHandleTableForTest();
    Core::FileSys::GetMountTable().Mount(dir.path() / "game", "/app0", false);
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    const auto built = TestSupport::BuildSelf(program->spec);
    const auto path = dir.Write("eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()),
                                                              built.bytes.size()));
    const s32 index = linker->LoadModule(path);
    ASSERT_GE(index, 0);
    linker->RelocateAll();
    // These failures do not stop the test, so all the imports that found no entry are listed in
    // one run.
    for (const auto& missing : linker->UnresolvedImports()) {
        ADD_FAILURE() << "unresolved: " << missing.name;
    }
    using Probe = long (*)(int, void*, void*, long, long, int*);
    const auto probe = reinterpret_cast<Probe>(linker->GetModule(index)->FindExportByName("zephGuestProbe"));
    ASSERT_NE(probe, nullptr);

    // Two guest pages, the second unmapped again: the first is the good buffer, and its last two
    // bytes (no terminator among them) run into the hole, so no record or name fits there.
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    // Zero goes in as the address and the chosen one comes back here; all the pointers below are
    // computed from it.
    VAddr base = 0;
    ASSERT_EQ(memory->MapMemory(&base, 0, 2 * Core::kGuestPage, Core::MemoryProt::CpuReadWrite,
                                Core::MemoryMapFlags::NoFlags, Core::VMAType::Flexible),
              0);
    ASSERT_EQ(memory->UnmapMemory(base + Core::kGuestPage, Core::kGuestPage), 0);
    auto* ok = reinterpret_cast<char*>(base);

    // Opened from the host side, but into the same handle table the guest's calls look in, so the
    // guest can be given these numbers as its descriptors.
    const long fd = Libraries::Kernel::posix_open("/app0/hello.txt", 0, 0);
    const long folder = Libraries::Kernel::posix_open("/app0", 0x20000, 0);
    ASSERT_GE(fd, 0);
    ASSERT_GE(folder, 0);

    // Four ways for an address to be bad. The straddling one starts on two readable bytes, so
    // checking only the first byte would let it through. The non-canonical one has bit 47 set and
    // the bits above it clear, which x86-64 does not accept as an address with 48-bit addressing.
    struct Pointer {
        const char* what;
        u64 address;
    } pointers[] = {
        {"unmapped", base + Core::kGuestPage},
        {"straddling the end of a mapping", base + Core::kGuestPage - 2},
        {"host half", 0xffff800000001000ull},
        {"non-canonical", 0x0000900000000000ull},
    };
    for (const Pointer& p : pointers) {
        for (std::size_t i = 0; i < std::size(kCalls); ++i) {
            // Messages quote the row's argument text and the pointer kind, as the index alone
            // would not tell which row failed.
            const Call& c = kCalls[i];
            // A call that wrongly succeeded may have written there.
            std::memset(ok + Core::kGuestPage - 2, 'x', 2);
            int guest_errno = -1;
            const long r = probe(static_cast<int>(i), reinterpret_cast<void*>(p.address), ok, fd, folder, &guest_errno);
            EXPECT_EQ(r, c.result) << c.import << "(" << c.args << ") with p " << p.what;
            // The other forms carry the error in the result itself, so their guest errno is not
            // looked at.
            if (c.result == kPosix) {
                EXPECT_EQ(guest_errno, c.guest_errno) << c.import << "(" << c.args << ") with p " << p.what;
            }
        }
    }
    // The guest goes on: the same calls with good pointers still work.
    int guest_errno = -1;
    EXPECT_EQ(probe(IndexOf("sceKernelClockGettime"), ok, ok, fd, folder, &guest_errno), 0);
    // The file holds 5 bytes and 16 are asked for, so 5 is a full read from the start. It also
    // shows that the refused reads on the same descriptor left its position at 0.
    EXPECT_EQ(probe(IndexOf("sceKernelRead"), ok, ok, fd, folder, &guest_errno), 5);
    EXPECT_EQ(std::string_view(ok, 5), "hello");

    Libraries::Kernel::posix_close(static_cast<s32>(fd));
    Libraries::Kernel::posix_close(static_cast<s32>(folder));
    Core::MemoryManager::DestroyInstanceForTest();
}

} // namespace
