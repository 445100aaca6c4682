// The crash report's module and offset of a host address: another mapping of a module's file (the
// whole file mapped for reading, as an unwinder does) never moves the module's base.
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/crash/process_maps.h"

namespace {

__attribute__((noipa)) int OwnFunction() { return 7; }

// Maps the whole file at `path` privately for reading and writing at the highest free address
// below `below`; the mapping's address or null.
void* MapFileBelow(const char* path, u64 below, u64* size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st{};
    void* at = nullptr;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        *size = static_cast<u64>(st.st_size);
        const u64 span = (*size + 0xFFFF) & ~u64{0xFFFF};
        for (u64 hint = (below & ~u64{0xFFFF}) - span; hint > span && at == nullptr; hint -= 0x100000) {
            void* p = ::mmap(reinterpret_cast<void*>(hint), *size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
            if (p != MAP_FAILED) {
                at = p;
            }
        }
    }
    ::close(fd);
    return at;
}

TEST(ProcessMaps, AFileMappedBelowItsModuleLeavesTheModulesBase) {
    struct Case {
        const char* what;
        const void* code;
    } cases[] = {
        {"the C library", reinterpret_cast<const void*>(&::write)},
        {"the executable", reinterpret_cast<const void*>(&OwnFunction)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dl_info info{};
        ASSERT_NE(dladdr(c.code, &info), 0);
        const u64 loaded = reinterpret_cast<u64>(info.dli_fbase);
        const u64 address = reinterpret_cast<u64>(c.code);
        char name[256];
        u64 base = 0;
        ASSERT_TRUE(Zeph::Crash::FindHostModule(address, name, sizeof(name), &base));
        EXPECT_EQ(base, loaded);
        char path[4096];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
        ASSERT_GT(n, 0);
        path[n] = '\0';
        const char* file = info.dli_fname != nullptr && info.dli_fname[0] == '/' ? info.dli_fname : path;
        u64 size = 0;
        void* copy = MapFileBelow(file, loaded, &size);
        ASSERT_NE(copy, nullptr) << file;
        base = 0;
        const bool found = Zeph::Crash::FindHostModule(address, name, sizeof(name), &base);
        ::munmap(copy, size);
        ASSERT_TRUE(found);
        EXPECT_EQ(base, loaded) << "a mapping of the file at " << copy;
        const char* slash = std::strrchr(file, '/');
        EXPECT_STREQ(name, slash + 1);
    }
}

} // namespace
