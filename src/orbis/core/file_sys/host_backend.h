#pragma once
// The host implementations of the file, directory and backend interfaces.
#include <filesystem>
#include <memory>

#include "orbis/core/file_sys/file.h"

namespace Core::FileSys {

class HostFile final : public IFile {
public:
    // Opens in binary mode, shared with every other opener; read-only until told otherwise. A
    // failed open leaves the object closed (see IsOpen).
    HostFile(const std::filesystem::path& path, s32 mode);
    ~HostFile() override;

    s64 ReadRaw(void* buffer, u64 count) override;
    s64 WriteRaw(const void* buffer, u64 count) override;
    bool Seek(s64 offset, s32 origin) override;
    s64 Tell() override;
    u64 Size() override;
    bool Flush() override;
    bool IsOpen() const override;
    std::optional<std::filesystem::path> HostPath() const override { return path_; }
    void Stat(HostFileStatus& status) override;
    Common::IoFile* HostIoFile() override { return file_.get(); }
    bool IsReadOnly() const override { return read_only_; }
    bool IsWriteOnly() const override;

    void SetReadOnly(bool read_only) { read_only_ = read_only; }

private:
    std::filesystem::path path_;
    std::unique_ptr<Common::IoFile> file_;
    s32 mode_;
    bool read_only_ = true;
    bool last_was_read_ = false;
};

class HostDirectory final : public IDirectory {
public:
    explicit HostDirectory(const std::filesystem::path& path);
    bool Next(DirectoryEntry& entry) override;
    void Rewind() override;

private:
    std::filesystem::path path_;
    std::filesystem::directory_iterator it_;
};

class HostFsBackend final : public IBackend {
public:
    HostFsBackend(std::filesystem::path root, bool read_only);

    std::optional<BackendEntry> Locate(std::string_view relative) const override;
    std::unique_ptr<IFile> OpenLocated(const BackendEntry& entry, s32 mode) const override;
    bool Exists(std::string_view relative) const override;
    bool IsDirectory(std::string_view relative) const override;
    std::unique_ptr<IFile> OpenFile(std::string_view relative, s32 mode) const override;
    std::unique_ptr<IDirectory> OpenDirectory(std::string_view relative) const override;
    bool IsReadOnly() const override { return read_only_; }
    std::optional<std::filesystem::path> HostPath() const override { return root_; }
    std::filesystem::path Root() const override { return root_; }
    std::optional<std::vector<u8>> ReadFile(std::string_view relative) const override;

    // The host path of a relative path inside the root; nothing when it would leave the root.
    std::optional<std::filesystem::path> Resolve(std::string_view relative) const;

private:
    std::filesystem::path root_;
    bool read_only_;
};

} // namespace Core::FileSys
