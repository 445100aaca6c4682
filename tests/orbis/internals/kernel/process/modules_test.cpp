// The module calls over a synthetic game of three modules: the executable and two libraries,
// loaded by the linker in that order.
#include <cstring>
#include <string>
#include <vector>

#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/memory/memory_manager.h"
#include "process_fixture.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"

namespace {

// Each is 0x80020000 plus an errno: 3, 12 (0x0C), 14 (0x0E) and 22 (0x16).
constexpr s32 kEsrch = static_cast<s32>(0x80020003);
constexpr s32 kEnomem = static_cast<s32>(0x8002000C);
constexpr s32 kEfault = static_cast<s32>(0x8002000E);
constexpr s32 kEinval = static_cast<s32>(0x80020016);

// The field order and sizes must match a 64-bit ELF program header, 56 bytes without padding,
// because whole tables are copied straight into an array of these.
struct Phdr {
    u32 type, flags;
    u64 offset, vaddr, paddr, filesz, memsz, align;
};

// The program headers of a written module, read from the file as the format lays them out.
std::vector<Phdr> ProgramHeaders(const TestSupport::BuiltModule& built) {
    // The ELF header need not be at the start of the built bytes, and the table offset read below
    // counts from that header, not from the start of the file.
    const u8* elf = built.bytes.data() + built.elf_offset;
    u64 phoff = 0;
    u16 phnum = 0;
    // In a 64-bit ELF header, 0x20 holds the offset of the program headers and 0x38 their number.
    std::memcpy(&phoff, elf + 0x20, 8);
    std::memcpy(&phnum, elf + 0x38, 2);
    std::vector<Phdr> out(phnum);
    std::memcpy(out.data(), elf + phoff, phnum * sizeof(Phdr));
    return out;
}

// Rounds up by division, so the alignment need not be a power of two: 0x5000 at 0x4000 gives 2 *
// 0x4000 = 0x8000. An alignment of 0 returns the value unchanged and avoids dividing by zero.
u64 AlignUp(u64 v, u64 a) { return a ? (v + a - 1) / a * a : v; }

// Each test gets new global tables, a new memory manager and a new linker, then three modules
// written to disk and loaded. Handles therefore equal load order, 0 for the executable and 1 and 2
// for the libraries, and the tests use those numbers directly.
class ModuleCalls : public ProcessCalls {
protected:
    void SetUp() override {
        ProcessCalls::SetUp();
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        Core::ForgetModulePatchStatesForTest();
        memory = Core::MemoryManager::CreateInstanceForTest(Core::MemoryConfig{});
        memory->SetupMemoryRegions(0x20000000, true, true);
        linker = Core::CreateLinkerForTest();

        const char* names[] = {"zephgame", "zephone", "zephtwo"};
        for (int i = 0; i < 3; ++i) {
            TestSupport::ModuleSpec spec;
            spec.e_type = i == 0 ? 0xFE10 : 0xFE18;
            spec.module_name = spec.library_name = names[i];
            // The libraries have an exception-frame header at 0x200 whose frame pointer (relative
            // to itself) leads to a frame table at 0x100; the executable has none.
            std::vector<u8> text(0x4000, 0xC3);
            const u8 header[8] = {1, 0x1B, 0xFF, 0xFF, 0, 0, 0, 0};
            // The pointer field sits four bytes into the header, at 0x204, and counts from its own
            // address. It stores 0x100 - 0x204 = -0x104, which leads back to 0x100 wherever the
            // module is loaded.
            const s32 to_table = 0x100 - 0x204;
            // The header goes in first because its last four bytes are zeros that the next copy
            // replaces with the displacement; the other way round they would wipe it.
            std::memcpy(text.data() + 0x200, header, sizeof(header));
            std::memcpy(text.data() + 0x204, &to_table, 4);
            // The second segment has 0x100 bytes in the file but takes 0x5000 in memory, so a
            // record that reported file sizes would be caught.
            spec.segments = {TestSupport::ModuleSegment{.flags = 5, .vaddr = 0, .bytes = text},
                             TestSupport::ModuleSegment{.flags = 6, .vaddr = 0x4000, .bytes = std::vector<u8>(0x100, 1),
                                                        .memsz = 0x5000}};
            if (i != 0) {
                // This entry describes a range inside the text, not memory of its own. Its bytes
                // keep a zero in the pointer field; the displacement is in the text alone.
                spec.segments.push_back(TestSupport::ModuleSegment{
                    .type = 0x6474E550, .flags = 4, .vaddr = 0x200, .bytes = std::vector<u8>(header, header + 8),
                    .align = 4});
            }
            // All three modules export the same name at the same offset, so a lookup can be right
            // only if it honours the handle.
            spec.exports = {{Core::Loader::ComputeNid("zephAnswer"), "", 2, 1, 0x20}};
            // The index makes each fingerprint different, so a record taken from the wrong module
            // shows up.
            spec.fingerprint = 0x1122334455667788ull + i;
            spec.init = 0x10;
            spec.fini = 0x18;
            if (i == 0) {
                // Only the executable carries process parameters, and their first byte holds their
                // own length, 0x48.
                spec.process_params = std::vector<u8>(0x48, 0);
                spec.process_params->at(0) = 0x48;
            }
            built[i] = TestSupport::BuildElf(spec);
            const std::string file = i == 0 ? "eboot.bin" : std::string(names[i]) + ".prx";
            const auto path = dir.Write("game/" + file, std::string(built[i].bytes.begin(), built[i].bytes.end()));
            // The returned handle is checked here because the loops and lookups in the tests take
            // the index for the handle.
            ASSERT_EQ(linker->LoadModule(path), i);
        }
        linker->RelocateAll();
        // Mounting the folder as /app0 lets the load test name these files by guest paths.
        Core::FileSys::GetMountTable().Mount(dir.path() / "game", "/app0", true);
    }
    void TearDown() override {
        // The linker is replaced while the memory manager still exists; the manager goes only
        // after that, and the file tables last.
        Core::CreateLinkerForTest();
        Core::MemoryManager::DestroyInstanceForTest();
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
    }

    TestSupport::TempDir dir;
    Core::MemoryManager* memory = nullptr;
    Core::Linker* linker = nullptr;
    // Kept after loading so that a test can read the file's own headers again and compare them
    // with what the calls report.
    TestSupport::BuiltModule built[3];
};

using ListFn = s32(s32*, u64, u64*);

TEST_F(ModuleCalls, ListsTheModulesInLoadOrder) {
    auto* list = Entry<ListFn>("sceKernelGetModuleList");
    // The -1 entries and the count of 99 are marks: whatever a call leaves alone still shows them.
    s32 handles[4] = {-1, -1, -1, -1};
    u64 count = 99;
    // Too small an array keeps what fits and leaves the count alone.
    EXPECT_EQ(list(handles, 2, &count), kEnomem);
    EXPECT_EQ(handles[0], 0);
    EXPECT_EQ(handles[1], 1);
    EXPECT_EQ(handles[2], -1);
    EXPECT_EQ(count, 99u);
    // An array of no entries is too small like any other, not a way to ask for the count.
    EXPECT_EQ(list(handles, 0, &count), kEnomem);

    EXPECT_EQ(list(handles, 3, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(handles[2], 2);
    // A spare entry is left alone and the count gives the modules, not the capacity.
    EXPECT_EQ(list(handles, 4, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(handles[3], -1);
    EXPECT_EQ(list(nullptr, 4, &count), kEfault);
    EXPECT_EQ(list(handles, 4, nullptr), kEfault);

    // No module of this game sits in the system-modules folder: the second form lists them all.
    auto* list2 = Entry<ListFn>("sceKernelGetModuleList2", "libkernel_module_info");
    EXPECT_EQ(Entry<ListFn>("sceKernelGetModuleList2"), list2);
    EXPECT_EQ(list2(handles, 3, &count), 0);
    EXPECT_EQ(count, 3u);
}

TEST_F(ModuleCalls, ModuleInformationRecordIsByteExact) {
    auto* info = Entry<s32(s32, void*)>("sceKernelGetModuleInfo");
    for (s32 handle = 0; handle < 3; ++handle) {
        // The load address is the one thing taken from the linker; the rest of the expected record
        // comes from the file and the values given to the writer.
        const Core::Module* m = linker->GetModule(handle);
        // The record as the platform lays it out, from the module file's own headers.
        std::vector<u8> expected(352, 0);
        const u64 size = 352;
        std::memcpy(expected.data(), &size, 8);
        // The loader names a module by its module name with the platform's library suffix.
        const std::string name = std::string(handle == 0 ? "zephgame" : handle == 1 ? "zephone" : "zephtwo") + ".sprx";
        std::memcpy(expected.data() + 8, name.data(), name.size());
        u32 segments = 0;
        for (const Phdr& p : ProgramHeaders(built[handle])) {
            // Three header types count as segments, empty ones are skipped and the first four are
            // kept. The exception-frame header is of another type, so the libraries get no extra
            // entry from it.
            if ((p.type == 1 || p.type == 2 || p.type == 0x61000010) && p.memsz != 0 && segments < 4) {
                const u64 address = m->base_virtual_addr + p.vaddr;
                const u32 length = static_cast<u32>(AlignUp(p.memsz, p.align));
                // Entries start at 264 and are 16 bytes each: address, then length at +8 and flags
                // at +12. Four of them end at 264 + 64 = 328, where the count follows.
                std::memcpy(expected.data() + 264 + segments * 16, &address, 8);
                std::memcpy(expected.data() + 272 + segments * 16, &length, 4);
                std::memcpy(expected.data() + 276 + segments * 16, &p.flags, 4);
                ++segments;
            }
        }
        std::memcpy(expected.data() + 328, &segments, 4);
        const u64 fingerprint = 0x1122334455667788ull + static_cast<u64>(handle);
        // The fingerprint starts at 332, which is not a multiple of eight, so it has to be copied
        // and not written through a u64 pointer.
        std::memcpy(expected.data() + 332, &fingerprint, 8);

        // The 0xEE fill shows that the call clears what it doesn't use: the rest of the name, the
        // spare segment entries and the tail after the fingerprint.
        std::vector<u8> record(352, 0xEE);
        // The size field is input as well as output and must be set after the fill, or the call
        // would see 0xEE bytes as the size.
        std::memcpy(record.data(), &size, 8);
        ASSERT_EQ(info(handle, record.data()), 0);
        EXPECT_EQ(record, expected) << handle;
    }

    std::vector<u8> record(424, 0);
    u64 size = 424;
    std::memcpy(record.data(), &size, 8);
    // 424 is the size of the extended record, which this call refuses; 352 is the one it takes.
    EXPECT_EQ(info(0, record.data()), kEinval);
    size = 352;
    std::memcpy(record.data(), &size, 8);
    // Handles run from 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(info(3, record.data()), kEsrch);
    EXPECT_EQ(info(-1, record.data()), kEsrch);
    EXPECT_EQ(info(0, nullptr), kEfault);
    EXPECT_EQ(Entry<s32(s32, void*)>("sceKernelGetModuleInfo2", "libkernel_module_info")(1, record.data()), 0);
}

TEST_F(ModuleCalls, ExtendedAndUnwindRecords) {
    using Ex = Libraries::Kernel::OrbisModuleInfoEx;
    using Unwind = Libraries::Kernel::OrbisModuleInfoForUnwind;
    const Core::Module* one = linker->GetModule(1);
    const u64 base = one->base_virtual_addr;

    Ex ex{};
    ex.size = 352;
    auto* internal = Entry<s32(s32, Ex*)>("sceKernelGetModuleInfoInternal");
    // The reverse of the plain call: 352 is refused here and 424 accepted.
    EXPECT_EQ(internal(1, &ex), kEinval);
    ex.size = 424;
    ASSERT_EQ(internal(1, &ex), 0);
    EXPECT_STREQ(ex.name, "zephone.sprx");
    EXPECT_EQ(ex.handle, 1);
    EXPECT_EQ(ex.init_proc_addr, base + 0x10);
    EXPECT_EQ(ex.fini_proc_addr, base + 0x18);
    EXPECT_EQ(ex.segments[0].address, base);
    EXPECT_EQ(ex.segments[1].address, base + 0x4000);
    // The 0x5000 bytes in memory are reported rounded up to 0x8000.
    EXPECT_EQ(ex.segments[1].size, 0x8000u);
    // The unwinder reads its tables at these addresses: guest addresses, not image offsets.
    EXPECT_EQ(ex.eh_frame_hdr_addr, base + 0x200);
    EXPECT_EQ(ex.eh_frame_addr, base + 0x100);
    EXPECT_EQ(ex.eh_frame_hdr_size, 8u);
    // The table's length is the gap from its start at 0x100 to the header at 0x200.
    EXPECT_EQ(ex.eh_frame_size, 0x100u);

    // By address: the module whose image holds it, the size field ignored.
    auto* from_addr = Entry<s32(u64, s32, Ex*)>("sceKernelGetModuleInfoFromAddr");
    EXPECT_EQ(Entry<s32(u64, s32, Ex*)>("sceKernelGetModuleInfoFromAddr", "libkernel_psmkit"), from_addr);
    Ex by_addr{};
    // 0x4050 lies in the second segment, so the lookup must cover more than the text. The record's
    // size is still 0 here and comes back as 424.
    ASSERT_EQ(from_addr(base + 0x4050, 0, &by_addr), 0);
    EXPECT_EQ(by_addr.handle, 1);
    EXPECT_EQ(by_addr.size, 424u);
    EXPECT_EQ(from_addr(0x10, 0, &by_addr), kEsrch);
    // Filled with a pattern because a refused second argument still clears the record: size and
    // handle must read 0 afterwards, not 0x5A bytes.
    std::memset(&by_addr, 0x5A, sizeof(by_addr));
    EXPECT_EQ(from_addr(base, 3, &by_addr), kEinval);
    EXPECT_EQ(by_addr.size, 0u);
    EXPECT_EQ(by_addr.handle, 0);
    EXPECT_EQ(from_addr(base, 0, nullptr), kEfault);

    auto* unwind = Entry<s32(u64, s32, Unwind*)>("sceKernelGetModuleInfoForUnwind");
    Unwind u{};
    // A size above the minimum of 304 is accepted. On success the field comes back as 0, so it has
    // to be set again before the record is reused.
    u.st_size = 400;
    ASSERT_EQ(unwind(linker->GetModule(2)->base_virtual_addr + 8, 0, &u), 0);
    EXPECT_EQ(u.st_size, 0u);
    EXPECT_STREQ(u.name, "zephtwo.sprx");
    EXPECT_EQ(u.seg0_addr, linker->GetModule(2)->base_virtual_addr);
    EXPECT_EQ(u.seg0_size, 0x4000u);
    EXPECT_EQ(u.eh_frame_hdr_addr, linker->GetModule(2)->base_virtual_addr + 0x200);
    EXPECT_EQ(u.eh_frame_addr, linker->GetModule(2)->base_virtual_addr + 0x100);
    EXPECT_EQ(u.eh_frame_size, 0x100u);
    // The executable has no tables to name.
    u.st_size = 304;
    ASSERT_EQ(unwind(linker->GetModule(0)->base_virtual_addr, 0, &u), 0);
    EXPECT_EQ(u.eh_frame_hdr_addr, 0u);
    EXPECT_EQ(u.eh_frame_addr, 0u);
    // One byte below the smallest accepted size.
    u.st_size = 303;
    EXPECT_EQ(unwind(base, 0, &u), kEinval);
    u.st_size = 304;
    EXPECT_EQ(unwind(0x10, 1, &u), kEsrch);
}

TEST_F(ModuleCalls, SymbolsProcessParametersAndLoading) {
    auto* dlsym = Entry<s32(s32, const char*, void**)>("sceKernelDlsym");
    // The mark separates two failures that return the same code: an unknown handle leaves the
    // pointer alone, while a missing name in a known module sets it to null.
    void* address = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(dlsym(-1, "zephAnswer", &address), kEsrch);
    EXPECT_EQ(address, reinterpret_cast<void*>(0x1234));
    ASSERT_EQ(dlsym(2, "zephAnswer", &address), 0);
    EXPECT_EQ(reinterpret_cast<u64>(address), linker->GetModule(2)->base_virtual_addr + 0x20);
    EXPECT_EQ(dlsym(2, "zephMissing", &address), kEsrch);
    EXPECT_EQ(address, nullptr);

    const Core::Module* game = linker->GetModule(0);
    // Checked first, since two zeros would also pass the comparison below.
    EXPECT_NE(game->proc_param_virtual_addr, 0u);
    EXPECT_EQ(Entry<u64()>("sceKernelGetProcParam")(), game->proc_param_virtual_addr);

    // A bare name is looked for in the game folder; a module already loaded keeps its handle.
    using LoadFn = s32(const char*, u64, const void*, u32, const void*, s32*);
    auto* load = Entry<LoadFn>("sceKernelLoadStartModule");
    s32 result = -7;
    EXPECT_EQ(load("zephone.prx", 0, nullptr, 0, nullptr, &result), 1);
    EXPECT_EQ(load("/app0/zephtwo.prx", 0, nullptr, 0, nullptr, &result), 2);
    EXPECT_EQ(load("missing.prx", 0, nullptr, 0, nullptr, &result), static_cast<s32>(0x80020002));
    // The file name exists in the game folder but the subfolder does not, so this fails only if
    // the path isn't cut down to its last part.
    EXPECT_EQ(load("sub/zephone.prx", 0, nullptr, 0, nullptr, &result), static_cast<s32>(0x80020002));
    // Nonzero flags are refused with errno 45 (0x2D), even for a module that is already loaded.
    EXPECT_EQ(load("zephone.prx", 0, nullptr, 1, nullptr, &result), static_cast<s32>(0x8002002D));
}

TEST_F(ProcessCalls, MachineAnswersFollowTheSettingsAndTheGameParameters) {
    // The game parameters are one shared object, and the test writes the attributes in it directly
    // to steer the answers.
    ElfInfo& info = ElfInfo::Instance();
    auto* cpumode = Entry<s32()>("sceKernelGetCpumode");
    // Bits 15 and 16 are read together: bit 15 alone changes nothing, bit 16 alone gives 5, and
    // both give 2.
    const struct {
        u32 attributes;
        s32 mode;
    } modes[] = {{0, 0}, {1u << 15, 0}, {1u << 16, 5}, {(1u << 15) | (1u << 16), 2}};
    for (const auto& c : modes) {
        info.psf_attributes = c.attributes;
        EXPECT_EQ(cpumode(), c.mode) << c.attributes;
    }

    auto* is_neo = Entry<s32()>("sceKernelIsNeoMode");
    info.psf_attributes = 1u << 23;
    // The attribute bit is set but the setting is off, so the answer is 0: both are needed.
    Libraries::Kernel::ConfigureProcess({.neo_mode = false, .devkit_mode = false});
    EXPECT_EQ(is_neo(), 0);
    EXPECT_EQ(Entry<s32()>("sceKernelGetMainSocId")(), 0x710F10);
    // Configuring again also drops the remembered answer; otherwise the 0 from the earlier is_neo
    // call would stay.
    Libraries::Kernel::ConfigureProcess({.neo_mode = true, .devkit_mode = true});
    EXPECT_EQ(Entry<s32()>("sceKernelHasNeoMode")(), 1);
    EXPECT_EQ(Entry<s32()>("sceKernelGetMainSocId")(), 0x740F30);
    EXPECT_EQ(is_neo(), 1);
    // The first answer stays, whatever the game parameters read later.
    info.psf_attributes = 0;
    EXPECT_EQ(is_neo(), 1);
    // The same settings once more, but the answer is worked out anew and now sees that the
    // attribute bit is gone.
    Libraries::Kernel::ConfigureProcess({.neo_mode = true, .devkit_mode = true});
    EXPECT_EQ(is_neo(), 0);

    EXPECT_EQ(Entry<s32()>("sceKernelIsDevKit")(), 1);
    EXPECT_EQ(Entry<s32()>("sceKernelIsCEX")(), 0);
    // Default settings turn the development kit off, and the two answers swap, as each is the
    // opposite of the other.
    Libraries::Kernel::ConfigureProcess({});
    EXPECT_EQ(Entry<s32()>("sceKernelIsDevKit")(), 0);
    EXPECT_EQ(Entry<s32()>("sceKernelIsCEX")(), 1);
    EXPECT_EQ(Entry<s32()>("sceKernelIsProspero", "libkernel_cpumode_platform")(), 0);
    EXPECT_EQ(Entry<s32()>("sceKernelGetCurrentCpu")(), 0);

    u32 sdk = 0;
    EXPECT_EQ(Entry<s32(u32*)>("sceKernelGetCompiledSdkVersion")(&sdk), 0);
    EXPECT_EQ(sdk, 0x4508101u);
    EXPECT_EQ(Entry<s32(u32*)>("sceKernelGetCompiledSdkVersion")(nullptr), kEinval);
}

} // namespace
