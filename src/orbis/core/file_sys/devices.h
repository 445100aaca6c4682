#pragma once
// Device files: guest paths under "/dev/" name device objects rather than host files.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/core/file_sys/file_types.h"

namespace Core::Devices {

using Libraries::Kernel::OrbisFileStat;
using Libraries::Kernel::OrbisKernelIovec;

// The guest's variable arguments of ioctl, laid out as a System V va_list.
struct VaCtx {
    u32 gp_offset;
    u32 fp_offset;
    u64 overflow_arg_area;
    u64 reg_save_area;
};
// The next integer-class argument.
u64 NextVaArg(VaCtx& ctx);

class BaseDevice {
public:
    virtual ~BaseDevice();
    virtual s32 ioctl(u64 cmd, VaCtx* args);
    virtual s64 write(const void* buf, u64 nbytes) = 0;
    virtual s64 readv(const OrbisKernelIovec* iov, s32 iovcnt);
    virtual s64 writev(const OrbisKernelIovec* iov, s32 iovcnt) = 0;
    virtual s64 preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
    virtual s64 pwritev(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
    virtual s64 lseek(s64 offset, s32 whence);
    virtual s64 read(void* buf, u64 nbytes);
    virtual s32 fstat(OrbisFileStat* sb);
    virtual s32 fsync() = 0;
    virtual s32 ftruncate(s64 length);
    virtual s64 getdents(void* buf, u64 nbytes, s64* basep);
};

// Accepts everything and does nothing; the console, debug terminals, random and zero devices
// build on it.
class StubDevice : public BaseDevice {
public:
    explicit StubDevice(u32 fd) : fd_(fd) {}
    s32 ioctl(u64 cmd, VaCtx* args) override;
    s64 write(const void* buf, u64 nbytes) override;
    s64 readv(const OrbisKernelIovec* iov, s32 iovcnt) override;
    s64 writev(const OrbisKernelIovec* iov, s32 iovcnt) override;
    s64 preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) override;
    s64 lseek(s64 offset, s32 whence) override;
    s64 read(void* buf, u64 nbytes) override;
    s32 fstat(OrbisFileStat* sb) override;
    s32 fsync() override;
    s32 ftruncate(s64 length) override;
    s64 getdents(void* buf, u64 nbytes, s64* basep) override;

protected:
    u32 fd_;
};

class ConsoleDevice final : public StubDevice {
    using StubDevice::StubDevice;
};
class DeciTtyDevice final : public StubDevice {
    using StubDevice::StubDevice;
};

// Random bytes come from the host's random source.
class RandomDevice : public StubDevice {
public:
    using StubDevice::StubDevice;
    s64 read(void* buf, u64 nbytes) override;
    s32 fstat(OrbisFileStat* sb) override;
};
class SRandomDevice final : public RandomDevice {
    using RandomDevice::RandomDevice;
};
class URandomDevice final : public RandomDevice {
    using RandomDevice::RandomDevice;
};

class ZeroDevice final : public StubDevice {
public:
    using StubDevice::StubDevice;
    s64 read(void* buf, u64 nbytes) override;
    s32 fstat(OrbisFileStat* sb) override;
};

class RngDevice final : public StubDevice {
public:
    using StubDevice::StubDevice;
    s32 ioctl(u64 cmd, VaCtx* args) override;
};

// A standard stream: the guest's output becomes "[name] line" log lines in class Tty.
class Logger final : public BaseDevice {
public:
    Logger(std::string name, bool is_err);
    ~Logger() override;
    s64 write(const void* buf, u64 nbytes) override;
    s64 writev(const OrbisKernelIovec* iov, s32 iovcnt) override;
    s32 fsync() override;

private:
    void Flush();

    std::string name_;
    bool is_err_;
    std::recursive_mutex mutex_;
    std::vector<char> buffer_;
};

using DeviceFactory = std::shared_ptr<BaseDevice> (*)(u32 fd, const char* path, s32 flags, u16 mode);

struct DeviceEntry {
    std::string_view path;
    DeviceFactory factory;
};

// The /dev table in byte order of its paths.
std::span<const DeviceEntry> DeviceTable();
// The first entry whose path is a prefix of `path` (so "/dev/stdout2" finds "/dev/stdout").
const DeviceEntry* FindDevice(std::string_view path);

} // namespace Core::Devices
