// The functions an external debugging tool finds in the built program by name.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The defined function names of an ELF64 file's dynamic symbol table.
std::set<std::string> DynamicFunctions(const char* path) {
    // A file that can't be opened reads as empty, so the result is an empty set and the test below
    // fails on both names.
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr)) {
        return names;
    }
    // Copied out with memcpy because a char buffer promises no alignment for the ELF structures.
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    const auto section = [&](size_t i) {
        // Zeroed, so a header outside the file comes back with type SHT_NULL and the loop below
        // passes over it.
        Elf64_Shdr sh{};
        const size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
        if (at + sizeof(sh) <= file.size()) {
            std::memcpy(&sh, file.data() + at, sizeof(sh));
        }
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM || sh.sh_offset + sh.sh_size > file.size()) {
            continue;
        }
        // For a symbol table, sh_link is the index of the section holding its names.
        const Elf64_Shdr strings = section(sh.sh_link);
        for (size_t s = 0; s + sizeof(Elf64_Sym) <= sh.sh_size; s += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + s, sizeof(sym));
            // An undefined entry is a function the program imports, which a tool could not find
            // here.
            if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_shndx != SHN_UNDEF &&
                strings.sh_offset + sym.st_name < file.size()) {
                names.insert(file.data() + strings.sh_offset + sym.st_name);
            }
        }
    }
    return names;
}

TEST(ExportedSymbols, TheProgramExportsItsDebuggingEntries) {
    // The dynamic table is read because it survives stripping, unlike the ordinary symbol table.
    const std::set<std::string> names = DynamicFunctions(ZEPH_EXECUTABLE);
    for (const char* name : {"zeph_debug_trophy_toast", "zeph_patches"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
}

} // namespace
