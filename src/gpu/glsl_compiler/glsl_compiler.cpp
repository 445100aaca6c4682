/*
 * Turns GLSL text into SPIR-V words through shaderc, with an optional cache on disk in front. A
 * compile hashes its inputs into a key, tries the file of that name, and on a miss runs shaderc
 * and stores the words. An empty vector is the one sign of failure throughout: from the cache it
 * means a miss, from the compiler an error whose text goes to the caller. The cache folder is
 * shared by all compiler objects and guarded by a mutex, while each object owns its shaderc
 * handles.
 */
#include "gpu/glsl_compiler/glsl_compiler.h"

#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <shaderc/shaderc.h>
#include <stdexcept>
#include <unistd.h>
#include <xxhash.h>

#include "host/file_open.h"
#include "host/file_replace.h"
#include "host/thread.h"

namespace Gpu {

namespace {
shaderc_compiler_t Compiler(void* p) { return static_cast<shaderc_compiler_t>(p); }
shaderc_compile_options_t Options(void* p) { return static_cast<shaderc_compile_options_t>(p); }

// A cached module: this header, then its words. The key is the hash of everything that decides
// the words, so a changed text is another file; a file whose header does not match is compiled
// again and replaced.
constexpr u32 kCacheMagic = 0x534C4758;   // "XGLS"
// CacheKey does not hash the fixed options set in the constructor, so without a bump the old files
// would still match after a change there.
constexpr u32 kCacheVersion = 1;          // bumped when the compile options change
constexpr u32 kSpirvMagic = 0x07230203;
// Written to disk as raw bytes, so the layout is the file format: 32 bytes with no padding. A
// changed field needs a new version.
struct CacheHeader {
    u32 magic;
    u32 version;
    u64 key[2];
    u32 words;
    u32 reserved;
};

std::mutex g_cache_mutex;
std::filesystem::path g_cache_folder;

// Returns a copy made under the lock, so a compile keeps one folder even if SetCacheFolder runs
// meanwhile.
std::filesystem::path CacheFolder() {
    std::scoped_lock lock{g_cache_mutex};
    return g_cache_folder;
}

XXH128_hash_t CacheKey(const std::string& source, int kind, const GlslCompiler::Macros& macros) {
    std::string text = std::to_string(kind) + '\n';
    for (const auto& [name, value] : macros) {
        text += name + '=' + value + '\n';
    }
    // The zero byte marks where the macros end. Without it, a macro A=1 and a source that begins
    // with the line A=1 would hash alike.
    text += '\0';
    text += source;
    return XXH3_128bits(text.data(), text.size());
}

std::filesystem::path CachePath(const std::filesystem::path& folder, XXH128_hash_t key) {
    return folder / fmt::format("{:016x}{:016x}.spv", key.high64, key.low64);
}

// Every failure, from a file that cannot be opened to a wrong length, returns an empty vector,
// which the caller treats as a miss.
std::vector<u32> ReadCached(const std::filesystem::path& path, XXH128_hash_t key) {
    int error = 0;
    const int fd = Host::OpenForReading(path, error);
    if (fd < 0) {
        return {};
    }
    std::vector<u32> words;
    CacheHeader header{};
    // The word count is checked before it sizes the buffer: the limit of 64 << 20 words is 256
    // MiB, and a nonzero count makes the later look at words[0] valid.
    if (::read(fd, &header, sizeof(header)) == static_cast<ssize_t>(sizeof(header)) && header.magic == kCacheMagic &&
        header.version == kCacheVersion && header.key[0] == key.low64 && header.key[1] == key.high64 &&
        header.words > 0 && header.words < (64u << 20)) {
        words.resize(header.words);
        const auto bytes = static_cast<ssize_t>(words.size() * sizeof(u32));
        u32 extra = 0;
        // The last read must hit the end of the file, so a file that is too long is refused just
        // as a short one is.
        if (::read(fd, words.data(), static_cast<std::size_t>(bytes)) != bytes || words[0] != kSpirvMagic ||
            ::read(fd, &extra, sizeof(extra)) != 0) {
            words.clear();
        }
    }
    ::close(fd);
    return words;
}

// Reports nothing back: if the file cannot be written, the module is simply compiled again next
// time.
void WriteCached(const std::filesystem::path& folder, const std::filesystem::path& path, XXH128_hash_t key,
                 const std::vector<u32>& words) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const CacheHeader header{kCacheMagic, kCacheVersion, {key.low64, key.high64}, static_cast<u32>(words.size()), 0};
    std::vector<u8> bytes(sizeof(header) + words.size() * sizeof(u32));
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), words.data(), words.size() * sizeof(u32));
    // Threads compiling the same text at once each write a temporary file of their own.
    const std::filesystem::path temp = path.string() + fmt::format(".{}.tmp", Host::CurrentThreadId());
    Host::ReplaceFileContents(path, bytes.data(), bytes.size(), temp);
}
} // namespace

// Applies to compiles that start afterwards; an empty path turns the cache off.
void GlslCompiler::SetCacheFolder(const std::filesystem::path& folder) {
    std::scoped_lock lock{g_cache_mutex};
    g_cache_folder = folder;
}

GlslCompiler::GlslCompiler() : compiler_(shaderc_compiler_initialize()), options_(shaderc_compile_options_initialize()) {
    if (compiler_ == nullptr || options_ == nullptr) {
        // The destructor does not run when a constructor throws, so whichever handle was created
        // has to be released here.
        shaderc_compile_options_release(Options(options_));
        shaderc_compiler_release(Compiler(compiler_));
        throw std::runtime_error("GLSL compiler: the shader compiler could not be created");
    }
    shaderc_compile_options_set_target_env(Options(options_), shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    shaderc_compile_options_set_target_spirv(Options(options_), shaderc_spirv_version_1_6);
}

GlslCompiler::~GlslCompiler() {
    shaderc_compile_options_release(Options(options_));
    shaderc_compiler_release(Compiler(compiler_));
}

// On a cache hit error is left untouched, so judge success by whether the returned vector is
// empty.
std::vector<u32> GlslCompiler::Compile(const std::string& source, int kind, std::string& error,
                                       const Macros& macros) const {
    const std::filesystem::path folder = CacheFolder();
    if (folder.empty()) {
        return CompileText(source, kind, error, macros);
    }
    const XXH128_hash_t key = CacheKey(source, kind, macros);
    const std::filesystem::path path = CachePath(folder, key);
    std::vector<u32> words = ReadCached(path, key);
    if (words.empty()) {
        words = CompileText(source, kind, error, macros);
        // Failed compiles are not stored, so the same bad text goes through shaderc each time and
        // yields its message again.
        if (!words.empty()) {
            WriteCached(folder, path, key, words);
        }
    }
    return words;
}

std::vector<u32> GlslCompiler::CompileText(const std::string& source, int kind, std::string& error,
                                           const Macros& macros) const {
    shaderc_compile_options_t options = Options(options_);
    shaderc_compile_options_t clone = nullptr;
    if (!macros.empty()) {
        // Macros go into a copy, because definitions added to options_ would stay there for every
        // later compile by this object.
        clone = shaderc_compile_options_clone(options);
        for (const auto& [name, value] : macros) {
            shaderc_compile_options_add_macro_definition(clone, name.data(), name.size(), value.data(), value.size());
        }
        options = clone;
    }
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(Compiler(compiler_), source.data(), source.size(),
                                 static_cast<shaderc_shader_kind>(kind), "gcn", "main", options);
    if (clone != nullptr) {
        shaderc_compile_options_release(clone);
    }
    std::vector<u32> words;
    if (result == nullptr) {
        error = "GLSL compiler: no result";
        return words;
    }
    if (shaderc_result_get_compilation_status(result) != shaderc_compilation_status_success) {
        const char* message = shaderc_result_get_error_message(result);
        error = message != nullptr ? message : "";
    } else {
        // Rounded down to whole words, so the copy fits the vector exactly. The bytes belong to
        // result and must be copied before its release.
        const std::size_t bytes = shaderc_result_get_length(result) & ~std::size_t{3};
        words.resize(bytes / 4);
        std::memcpy(words.data(), shaderc_result_get_bytes(result), bytes);
    }
    shaderc_result_release(result);
    return words;
}

} // namespace Gpu
