#include "orbis/internals/kernel/registration/kernel.h"

#include "orbis/common/io_file.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/memory/file_mapping.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/kernel/equeue/equeue_bodies.h"
#include "orbis/internals/kernel/memory/memory.h"
#include "orbis/internals/kernel/process/process.h"
#include "orbis/internals/kernel/signals/signals.h"
#include "orbis/internals/kernel/sync/kernel_sema.h"
#include "orbis/internals/kernel/sync/sync_bodies.h"
#include "orbis/common/startup_timeline.h"
#include "orbis/internals/kernel/threads/registration.h"
#include "orbis/internals/kernel/threads/sleepq.h"
#include "orbis/internals/kernel/time/kernel_time.h"
#include "orbis/internals/kernel/time/time_bodies.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"

namespace Libraries::Kernel {

namespace {

class DescriptorMapping final : public Core::MappableFile {
public:
    explicit DescriptorMapping(std::shared_ptr<Core::FileSys::FileDescriptor> fd) : fd_(std::move(fd)) {}

    bool HasHostFile() const override { return HostFile() != nullptr; }

    s64 HostMappingHandle() override {
        Common::IoFile* io = HostFile();
        return io != nullptr ? io->GetFileMapping() : -1;
    }

    bool HostWritable() const override {
        const Common::IoFile* io = HostFile();
        return io != nullptr && (io->GetAccessMode() & (2 | 4)) != 0;
    }

    void Map(VAddr addr, u64 size, u64 offset, u32 prot, const Core::FileMapRequest& request) override {
        // A host-backed file maps its whole range as one view of the host file.
        request.map_file_view(addr, size, offset, prot, request.host_mapping_handle);
    }

private:
    Common::IoFile* HostFile() const { return fd_->file ? fd_->file->HostIoFile() : nullptr; }

    std::shared_ptr<Core::FileSys::FileDescriptor> fd_;
};

Core::FileLookupStatus LookupDescriptor(s32 fd, std::shared_ptr<Core::MappableFile>& out) {
    auto file = Core::FileSys::GetHandleTable().GetFile(fd);
    if (!file || !file->is_opened.load()) {
        return Core::FileLookupStatus::Invalid;
    }
    if (file->type.load() != Core::FileSys::FileType::Regular || !file->file) {
        return Core::FileLookupStatus::NotRegular;
    }
    out = std::make_shared<DescriptorMapping>(std::move(file));
    return Core::FileLookupStatus::Ok;
}

// Timed thread sleeps read their clock id through the kernel's clock call.
bool ReadGuestClock(s32 clock_id, GuestTimespec* now) {
    OrbisKernelTimespec ts{};
    if (posix_clock_gettime(clock_id, &ts) != 0) {
        return false;
    }
    *now = {ts.tv_sec, ts.tv_nsec};
    return true;
}

} // namespace

void InstallFileMappingLookup() { Core::SetFileLookup(LookupDescriptor); }

void RegisterKernelLibrary(Core::Loader::SymbolsResolver* resolver) {
    // Bad pointers the game passes must answer EFAULT from the first call on.
    Core::InstallGuestAccess();
    // Timers may be armed by the first guest call, so the service runs before anything else.
    KernelTimer::Instance().Start();
    // The time calls convert with the calibrated clock; its tenth of a second of measuring runs
    // beside the rest of the start, until the first reader.
    StartTscCalibration();
    RegisterFileSystem(resolver);
    Core::RegisterHleBodies(resolver, TimeHleBodies());
    RegisterThreads(resolver);
    SetSleepClockReader(&ReadGuestClock);
    // The read-write locks' init check depends on the game's SDK; the semaphore store starts empty.
    StoreRwlockSdkVersion();
    KernelSemaphores().Reset();
    Core::RegisterHleBodies(resolver, SyncHleBodies());
    StoreMemoryCallsSdkVersion();
    RegisterMemory(resolver);
    Core::RegisterHleBodies(resolver, EqueueHleBodies());
    Core::RegisterHleBodies(resolver, ProcessHleBodies());
    RegisterSignals(resolver);
    RegisterProcessDataObjects(resolver);
    Core::RegisterHleBodies(resolver, KernelInfoHleBodies());
    InstallFileMappingLookup();
    Common::StartupTimeline::Mark("kernel library registered");
}

} // namespace Libraries::Kernel
