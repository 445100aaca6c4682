// Loads arbitrary module files into guest memory: the segment sizing and mapping, the copies of
// the dynamic segments, the TLS header and the exception-frame header reader (with its function
// table when static patching is on). Inputs starting with an odd byte patch a small consistent
// module instead of replacing it.
#include <cstring>
#include <memory>
#include <vector>

#include "orbis/core/cpu_patches/trampolines.h"
#include "fuzz/support/memory_file.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/memory/memory_manager.h"

namespace {

using FuzzSupport::MemoryFile;

template <typename T>
void Put(std::vector<u8>& out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof(T));
}

void PutPhdr(std::vector<u8>& out, std::size_t index, u32 type, u32 flags, u64 offset, u64 vaddr, u64 filesz,
             u64 memsz, u64 align) {
    const std::size_t at = 64 + 56 * index;
    Put<u32>(out, at, type);
    Put<u32>(out, at + 4, flags);
    Put<u64>(out, at + 8, offset);
    Put<u64>(out, at + 16, vaddr);
    Put<u64>(out, at + 24, vaddr);
    Put<u64>(out, at + 32, filesz);
    Put<u64>(out, at + 40, memsz);
    Put<u64>(out, at + 48, align);
}

// One code segment holding an exception-frame header with a one-entry function table and a TLS
// image, a dynamic table with only its end, and a little dynamic library data.
std::vector<u8> Template() {
    std::vector<u8> m(0x400, 0);
    const u8 ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 9};
    std::memcpy(m.data(), ident, sizeof(ident));
    Put<u16>(m, 16, 0xFE18);
    Put<u16>(m, 18, 0x3E);
    Put<u32>(m, 20, 1);
    Put<u64>(m, 32, 64);
    Put<u16>(m, 52, 64);
    Put<u16>(m, 54, 56);
    Put<u16>(m, 56, 5);
    PutPhdr(m, 0, 1, 5, 0x200, 0, 0x100, 0x4000, 0x4000);
    PutPhdr(m, 1, 2, 6, 0x300, 0, 0x10, 0x10, 8);
    PutPhdr(m, 2, 0x61000000, 4, 0x380, 0, 0x10, 0, 16);
    PutPhdr(m, 3, 7, 4, 0x280, 0x80, 0x10, 0x20, 16);
    PutPhdr(m, 4, 0x6474E550, 4, 0x240, 0x40, 0x14, 0x14, 4);
    m[0x200] = 0xC3; // ret
    // Frame pointer pc-relative, count unsigned, table data-relative, all 4 bytes.
    const u8 header[] = {1, 0x1B, 0x03, 0x3B};
    std::memcpy(m.data() + 0x240, header, sizeof(header));
    Put<s32>(m, 0x244, 0x60 - 0x44);
    Put<u32>(m, 0x248, 1);
    Put<s32>(m, 0x24C, -0x40);
    Put<s32>(m, 0x250, 0x60 - 0x40);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    std::vector<u8> bytes;
    if (data[0] & 1) {
        static const std::vector<u8> base = Template();
        bytes = base;
        for (std::size_t i = 1; i + 2 < size; i += 3) {
            const std::size_t at = (data[i] | (data[i + 1] << 8)) % bytes.size();
            bytes[at] = data[i + 2];
        }
    } else {
        bytes.assign(data + 1, data + size);
    }
    // A fresh guest memory per input: mapped segments are never given back by a module.
    Core::ForgetModulePatchStatesForTest();
    Core::RedZonePatchMode = (data[0] & 2) ? 1 : 0;
    Core::MemoryConfig config;
    config.compiled_sdk_version = 0x5000000;
    Core::MemoryManager* memory = Core::MemoryManager::CreateInstanceForTest(config);
    memory->SetupMemoryRegions(0x20000000, true, true);
    Core::Module module(memory, "fuzz.prx", 0);
    u32 tls_counter = 0;
    try {
        module.LoadModuleToMemory(std::make_unique<MemoryFile>(std::move(bytes)), tls_counter);
    } catch (const Core::ModuleRefused&) {
    }
    Core::RedZonePatchMode = 0;
    return 0;
}
