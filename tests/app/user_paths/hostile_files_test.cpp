// What another program, a sync tool or a broken disk can leave in the user folder in place of each
// file the runtime keeps there: every reader is run in a child process of its own against a folder
// in place of the file, a FIFO, a link out of the folder, a huge sparse file, a truncated file and
// random bytes. Each run ends normally without blocking, keeps its peak memory within 256 MiB of
// the same reader's run without the file (both measured by the kernel's rusage of the child), and
// refuses what is not a file of its own with a message naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/settings/settings.h"
#include "app/shell/launch_session.h"
#include "gpu/cache/recipe_file.h"
#include "gpu/cache/recipe_store.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/cache/shader_cache_file.h"
#include "gpu/vulkan/renderer/pipeline_cache.h"
#include "input/binding_files.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/internals/np_trophy/trophy_store.h"
#include "orbis/internals/save_data/backup.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_instance.h"
#include "orbis/internals/save_data/save_memory.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace SaveData = Libraries::SaveData;
using namespace Libraries::SaveData;

constexpr u64 kDriverKey = 0x5EED;

std::string Bytes(std::span<const u8> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// The save-data library over `user`/saves, initialised, with a game folder at /app0.
void StartSaveData(const fs::path& user) {
    SaveData::ResetForTest();
    Core::FileSys::CreateMountTableForTest();
    SaveData::Configure({user / "saves", 1});
    ElfInfo& info = ElfInfo::Create();
    info.filled = true;
    info.game_serial = "CUSA09001";
    info.firmware_ver = 0x5000001;
    InitGameParamSfo();
    fs::create_directories(user / "game");
    Core::FileSys::GetMountTable().Mount(user / "game", "/app0", true);
    SaveData::SaveMemory::SetUserMessage([](const std::string& text) { Common::Log::WriteLine(text); });
    SaveData::sceSaveDataInitialize(nullptr);
}

std::string ParamSfo(std::string_view dir) {
    PSF psf;
    SaveData::MakeDefaultParamSfo(psf, dir, "CUSA09001");
    return Bytes(*psf.EncodeToBuffer());
}

void MountAndUnmount(const fs::path& user) {
    StartSaveData(user);
    OrbisSaveDataDirName dir{};
    std::memcpy(dir.data, "SAVE0001", 8);
    const OrbisSaveDataMount2 request{1, 0, &dir, 1000, SaveData::kMountReadWrite};
    OrbisSaveDataMountResult result{};
    if (SaveData::sceSaveDataMount2(&request, &result) == 0) {
        // Twice: a failed unmount must not leave the save half mounted.
        SaveData::sceSaveDataUmount(&result.mountPoint, false);
        SaveData::sceSaveDataUmount(&result.mountPoint, false);
    }
    SaveData::sceSaveDataTerminate();
}

void SaveMemoryRoundTrip(const fs::path& user) {
    StartSaveData(user);
    OrbisSaveDataMemorySetup2 setup{};
    setup.userId = 1;
    setup.memorySize = 0x10000;
    OrbisSaveDataMemorySetupResult setupResult{};
    SaveData::sceSaveDataSetupSaveDataMemory2(&setup, &setupResult);
    char buffer[16] = "written";
    OrbisSaveDataMemoryData data{};
    data.buf = buffer;
    data.size = sizeof(buffer);
    OrbisSaveDataMemoryGet2 get{};
    get.data = &data;
    SaveData::sceSaveDataGetSaveDataMemory2(&get);
    OrbisSaveDataMemorySet2 set{};
    set.data = &data;
    SaveData::sceSaveDataSetSaveDataMemory2(&set);
}

// The shader cache a file of holes makes: a good header, then dictionary records whose payloads
// are holes, thousands of them.
void DictionariesOfHoles(const fs::path& path) {
    namespace F = Gpu::ShaderCacheFile;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, F::kFileHeader.data(), F::kFileHeader.size(), 0), 12);
    constexpr u32 kSize = F::kMaxDictionarySize;
    u64 at = F::kFileHeader.size();
    for (u32 i = 0; i < 8000; ++i) {
        const auto header = F::EncodeRecordHeader({0, 0, F::kDictionary, i % 2, kSize, kSize});
        ASSERT_EQ(::pwrite(fd, header.data(), header.size(), static_cast<off_t>(at)), 32);
        at += F::kRecordHeaderSize + kSize;
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(at)), 0);
    ::close(fd);
}

struct Reader {
    const char* name;
    fs::path (*path)(const fs::path& user);
    std::string (*good)(); // a file the reader takes, cut in half for the truncated case
    void (*read)(const fs::path& user);
    void (*sparse)(const fs::path& path) = nullptr; // the huge file, when not plain holes
    bool readsHuge = false; // reads as much of a huge file as it needs instead of refusing it
};

const Reader kReaders[] = {
    {"a save's param.sfo", [](const fs::path& u) { return u / "saves/SAVE0001/sce_sys/param.sfo"; },
     [] { return ParamSfo("SAVE0001"); }, &MountAndUnmount},
    {"save memory", [](const fs::path& u) { return u / "saves/sce_sdmemory/memory.dat"; },
     [] { return std::string(0x10000, 'm'); }, &SaveMemoryRoundTrip, nullptr, true},
    {"the save memory's param.sfo", [](const fs::path& u) { return u / "saves/sce_sdmemory/sce_sys/param.sfo"; },
     [] { return ParamSfo("sce_sdmemory"); }, &SaveMemoryRoundTrip},
    {"trophies", [](const fs::path& u) { return u / "saves/trophies.txt"; }, [] { return std::string("1\n2\n3\n"); },
     [](const fs::path& u) { Libraries::NpTrophy::TrophyStore(u / "saves", nullptr).Sync(1u << 4); }},
    {"the shader cache", [](const fs::path& u) { return u / "shader_cache" / Gpu::ShaderCache::FileName(false); },
     [] {
         namespace F = Gpu::ShaderCacheFile;
         return Bytes(F::kFileHeader) + Bytes(F::EncodeRecordHeader({1, 0, F::kSpirv, 0, 4, 4})) + "abcd";
     },
     [](const fs::path& u) { Gpu::ShaderCache::Instance().Open(u, false); }, &DictionariesOfHoles, true},
    {"the recipes", [](const fs::path& u) { return u / "shader_cache" / Gpu::RecipeStore::FileName(); },
     [] { return Bytes(Gpu::RecipeFile::kJournalHeader) + std::string(64, 'r'); },
     [](const fs::path& u) { Gpu::RecipeStore().Load(u / "shader_cache", 1); }, nullptr, true},
    {"the pipeline cache", [](const fs::path& u) { return u / "shader_cache/pipeline-cache-hash2-xxh.bin"; },
     [] { return Bytes(Gpu::EncodePipelineCacheFile(std::vector<u8>(4096, 7), kDriverKey)); },
     [](const fs::path& u) { Gpu::ReadPipelineCacheFile(u / "shader_cache/pipeline-cache-hash2-xxh.bin", kDriverKey); }},
    {"the settings", [](const fs::path& u) { return u / "settings/config.cfg"; },
     [] { return std::string("fps = 60\nvibration = 50\n"); },
     [](const fs::path& u) {
         Zeph::Settings settings;
         Zeph::LoadConfig(settings, u / "settings/config.cfg");
     }},
    {"the bindings", [](const fs::path& u) { return u / "input_config/default.ini"; },
     [] { return std::string("cross = n\n"); },
     [](const fs::path& u) { Input::ReadBindingFileLines(u / "input_config/default.ini"); }},
    {"the launch session", [](const fs::path& u) { return u / "launch.session"; },
     [] { return Bytes(Zeph::EncodeLaunchSession({})); },
     [](const fs::path& u) { Zeph::LaunchSession::OpenForRun(u); }},
};

enum class Kind { Nothing, Folder, Fifo, LinkOut, Huge, Truncated, Random };
struct HostileFile {
    const char* name;
    Kind kind;
    bool refused; // the reader must say why it did not take it (a huge file: unless it reads it)
};
constexpr HostileFile kFiles[] = {
    {"a folder", Kind::Folder, true},         {"a FIFO", Kind::Fifo, true},
    {"a link out of the folder", Kind::LinkOut, true}, {"a huge sparse file", Kind::Huge, true},
    {"a truncated file", Kind::Truncated, false},     {"random bytes", Kind::Random, false},
};

void Place(const Reader& r, Kind kind, const fs::path& user, const fs::path& outside) {
    const fs::path path = r.path(user);
    fs::create_directories(path.parent_path());
    switch (kind) {
    case Kind::Nothing:
        break;
    case Kind::Folder:
        fs::create_directories(path / "inner");
        break;
    case Kind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    case Kind::LinkOut:
        WriteFile(outside, r.good());
        fs::create_symlink(outside, path);
        break;
    case Kind::Huge:
        if (r.sparse != nullptr) {
            r.sparse(path);
        } else {
            WriteFile(path, r.good());
            fs::resize_file(path, u64{8} << 30);
        }
        break;
    case Kind::Truncated: {
        const std::string good = r.good();
        WriteFile(path, good.substr(0, good.size() / 2));
        break;
    }
    case Kind::Random: {
        std::mt19937 random(76);
        std::string noise(0x10000, '\0');
        std::generate(noise.begin(), noise.end(), [&] { return static_cast<char>(random()); });
        WriteFile(path, noise);
        break;
    }
    }
}

struct ReaderRun {
    bool exited = false; // normally, with status 0
    bool blocked = false;
    u64 peakBytes = 0;
    std::string log;
};

// The reader in a child of its own: its log lines, how it ended and its peak resident memory.
ReaderRun RunReader(const Reader& r, const fs::path& user) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string text;
        {
            TestSupport::LogCapture capture(Common::Log::Level::Warning);
            r.read(user);
            text = capture.Take();
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    ReaderRun run;
    // A generous deadline: a reader that waits on a FIFO never ends by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            run.blocked = true;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        run.log.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakBytes = static_cast<u64>(usage.ru_maxrss) * 1024;
    return run;
}

TEST(HostileUserFiles, EveryReaderRefusesOrReadsWithinItsBudget) {
    constexpr u64 kBudget = u64{256} << 20;
    for (const Reader& r : kReaders) {
        TestSupport::TempDir empty;
        const ReaderRun baseline = RunReader(r, empty.path());
        ASSERT_TRUE(baseline.exited) << r.name << " without its file\n" << baseline.log;
        for (const HostileFile& f : kFiles) {
            SCOPED_TRACE(std::string(r.name) + " as " + f.name);
            TestSupport::TempDir user;
            TestSupport::TempDir elsewhere;
            Place(r, f.kind, user.path(), elsewhere.path() / "outside");
            const ReaderRun run = RunReader(r, user.path());
            EXPECT_FALSE(run.blocked);
            EXPECT_TRUE(run.exited) << run.log;
            EXPECT_LT(run.peakBytes, baseline.peakBytes + kBudget)
                << run.peakBytes / (1 << 20) << " MiB against " << baseline.peakBytes / (1 << 20) << " MiB";
            if (f.refused && !(f.kind == Kind::Huge && r.readsHuge)) {
                EXPECT_NE(run.log.find(r.path(user.path()).filename().string()), std::string::npos) << run.log;
            }
        }
    }
}

} // namespace
