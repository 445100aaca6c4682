#pragma once
// Guest programs for tests: compiles a C or assembly source with the host compiler into a
// position-independent image without host libraries (local-exec TLS reached through fs:0), and
// turns it into a platform module description for the module writer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/module_writer.h"

namespace TestSupport {

struct GuestSource {
    std::string code;
    std::string language = "c"; // or "assembler-with-cpp"
    // Exported symbols of the source: name -> NID.
    std::map<std::string, std::string> exports;
    // Pointer-sized variables of the source that the linker fills: name -> import (slot is set).
    std::map<std::string, ModuleImport> imports;
    // The function called when the module starts; empty for none.
    std::string init;
    std::string extra_flags;
    // Non-zero: the program is linked from this address up, and `low_segments` form the image below
    // it (a stand-in for code the program must keep clear of).
    std::uint64_t image_base = 0;
    std::vector<ModuleSegment> low_segments;
};

struct GuestProgram {
    ModuleSpec spec;
    std::map<std::string, std::uint64_t> symbols; // every defined symbol's offset in the image
    std::string log;                             // compiler output
};

// A pointer-sized variable of a guest source that the linker fills with the platform function
// `name` (its NID computed from the name) of `library` in `module` (the library's own name when
// empty), as a data import rather than a call slot.
ModuleImport GuestImport(std::string_view name, std::string_view library = "libkernel", std::string_view module = {});

// Nothing when the compiler is missing or the source does not build (the reason is in `error`).
std::optional<GuestProgram> CompileGuest(const GuestSource& source, std::string* error = nullptr);

// One import slot of a guest C source: the variable, the platform function it is linked to, and
// that function's library.
struct GuestImportSlot {
    const char* slot;
    const char* name;
    const char* library;
};

// CompileGuest of `code` with each of `slots` as a data import.
std::optional<GuestProgram> CompileGuestWithImports(std::string code, std::span<const GuestImportSlot> slots,
                                                    std::string* error = nullptr);

// For the start of a guest C source: call_with_stack(fn, a0, ..., a4, sp) calls fn(a0, ..., a4)
// with the stack pointer at sp, as a guest that keeps its stack anywhere it likes would.
inline constexpr const char* kGuestCallWithStack = R"(
long call_with_stack(void* fn, long a0, long a1, long a2, long a3, long a4, unsigned long sp);
__asm__(".text\n"
        "call_with_stack:\n"
        "    push %rbp\n"
        "    mov %rsp, %rbp\n"
        "    mov 16(%rbp), %rax\n"
        "    mov %rdi, %r11\n"
        "    mov %rax, %rsp\n"
        "    mov %rsi, %rdi\n"
        "    mov %rdx, %rsi\n"
        "    mov %rcx, %rdx\n"
        "    mov %r8, %rcx\n"
        "    mov %r9, %r8\n"
        "    call *%r11\n"
        "    mov %rbp, %rsp\n"
        "    pop %rbp\n"
        "    ret\n");
)";

// The imports of the kernel file calls k_open, k_read and k_close that the snippets below declare.
std::map<std::string, ModuleImport> GuestFileImports();

// For the start of a guest C source (each declares the kernel file calls it needs, to be linked
// as k_open, k_read and k_close to sceKernelOpen, sceKernelRead and sceKernelClose):
// Param(name) reads the integer `name` of /app0/sce_sys/param.sfo, 0 when it has none.
inline constexpr const char* kGuestParam = R"(
int (*k_open)(const char*, int, int);
long long (*k_read)(int, void*, unsigned long long);
int (*k_close)(int);

static unsigned char psf[4096];

static unsigned Read32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }

static unsigned Param(const char* name) {
    const int fd = k_open("/app0/sce_sys/param.sfo", 0, 0);
    const long long n = fd < 0 ? 0 : k_read(fd, psf, sizeof(psf));
    if (fd >= 0) {
        k_close(fd);
    }
    const unsigned keys = n >= 20 ? Read32(psf + 8) : 0, data = n >= 20 ? Read32(psf + 12) : 0;
    const unsigned count = n >= 20 ? Read32(psf + 16) : 0;
    for (unsigned i = 0; i < count && 20 + i * 16 + 16 <= n; ++i) {
        const unsigned char* e = psf + 20 + i * 16;
        const unsigned key = keys + (e[0] | e[1] << 8), at = data + Read32(e + 12);
        const char* a = (const char*)psf + key;
        const char* b = name;
        while (key < n && *a && *a == *b) {
            ++a;
            ++b;
        }
        if (key < n && *a == *b && at + 4 <= n) {
            return Read32(psf + at);
        }
    }
    return 0;
}
)";

// told_to_go() is whether the first byte of /app0/go.bin is set: the test sets it once the runtime
// is as far as the test needs.
inline constexpr const char* kGuestToldToGo = R"(
int (*k_open)(const char*, int, int);
long long (*k_read)(int, void*, unsigned long long);
int (*k_close)(int);

static int told_to_go(void) {
    unsigned char go = 0;
    const int fd = k_open("/app0/go.bin", 0, 0);
    if (fd >= 0) {
        k_read(fd, &go, 1);
        k_close(fd);
    }
    return go != 0;
}
)";

// Writes go.bin into the game folder `game`: told_to_go() answers `go` from then on.
bool LetGuestGo(const std::filesystem::path& game, bool go);

} // namespace TestSupport
