#pragma once
// A writable save mount and a read-only game mount, the standard streams, and the file calls as
// the game reaches them: through the dispatch entries registered under their NIDs.
#include <filesystem>
#include <gtest/gtest.h>

#include "orbis/common/errno.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "support/temp_dir.h"
#include "support/registered_entry.h"

namespace FsTest {

class KernelFs : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        auto& handles = Core::FileSys::GetHandleTable();
        handles.CreateStdHandle("/dev/stdin", std::make_unique<Core::Devices::Logger>("stdin", false));
        handles.CreateStdHandle("/dev/stdout", std::make_unique<Core::Devices::Logger>("stdout", false));
        handles.CreateStdHandle("/dev/stderr", std::make_unique<Core::Devices::Logger>("stderr", true));
        tmp.Write("game/data.bin", "0123456789");
        tmp.Write("game/dir/inside.txt", "in");
        tmp.Write("save/f.txt", "0123456789");
        tmp.Write("save/sub/x.txt", "x");
        Core::FileSys::GetMountTable().Mount(tmp.path() / "game", "/app0", true);
        Core::FileSys::GetMountTable().Mount(tmp.path() / "save", "/savedata0", false);
        Libraries::Kernel::RegisterFileSystem(&resolver);
    }
    void TearDown() override {
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        Common::Log::ResetForTest(0);
    }

    // The dispatch entry of a file function, found as the linker would find it.
    template <typename F>
    F* Entry(const char* name, const char* library = "libkernel") const {
        F* entry = TestSupport::RegisteredEntry<F>(resolver, name, library, "libkernel");
        EXPECT_TRUE(entry) << name << " in " << library;
        return entry;
    }

    std::filesystem::path Host(const char* relative) const { return tmp.path() / relative; }

    TestSupport::TempDir tmp;
    Core::Loader::SymbolsResolver resolver;
};

inline s32 Errno() { return Libraries::Kernel::GuestErrno; }
constexpr s32 Sce(s32 e) { return Libraries::Kernel::ErrnoToSceKernelError(e); }

} // namespace FsTest
