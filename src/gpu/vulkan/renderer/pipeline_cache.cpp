// The pipeline cache: its file, loaded at set-up when it was written for this driver and written
// again when the cache changed; and the creators of shader modules, shader objects and pipeline
// parts that set-up and the prewarm share.
#include "gpu/vulkan/renderer/pipeline_cache.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <xxhash.h>
#include <zstd.h>

#include "gpu/vulkan/renderer/renderer_impl.h"
#include "host/file_open.h"
#include "host/file_replace.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {

// Keeps compiled pipeline data between runs and creates the Vulkan shader, pipeline and image
// objects that fill or use it. At set-up the file is read, checked against its header,
// decompressed and offered to the driver; whatever fails on the way is dropped and an empty cache
// takes its place. Creators compile through that shared cache, and the compute creator counts its
// compilations in pipelineCacheChanges. Saving does nothing while that count is zero, and
// afterwards takes off only the changes it had seen. Most creators report a failure and return a
// null handle, so callers must test for one.
constexpr u32 kMagic = 0x4350505A; // "ZPPC" read as a little-endian u32
constexpr u32 kVersion = 1;

// Written to disk as raw memory, so the order and width of the fields are the file format: a
// change to either needs a new kVersion. The fields add up to 40 bytes without padding, which the
// assertion below ties to kPipelineCacheHeaderBytes. The digest is taken over the uncompressed
// data, so it also checks the decompression.
struct FileHeader {
    u32 magic;
    u32 version;
    u64 driverKey;
    u64 rawSize;
    u64 compressedSize;
    u64 digest;
};
static_assert(sizeof(FileHeader) == kPipelineCacheHeaderBytes);
// The file limit is the worst-case compressed size of the largest raw blob, so data that passes
// the raw limit when saved cannot be refused for its compressed size when loaded.
static_assert(kPipelineCacheFileLimit == ZSTD_COMPRESSBOUND(kPipelineCacheRawLimit));

// Fills the whole buffer or fails. read may return less than was asked, so a 40-byte request
// answered with 16 bytes goes round again for the other 24. A signal only repeats the call, while
// end of file before the last byte counts as failure.
bool ReadAll(int fd, void* out, u64 size) {
    u8* p = static_cast<u8*>(out);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<u64>(n);
    }
    return true;
}

} // namespace

// Builds the complete file image in one buffer. The body is compressed straight into its place
// behind the space kept for the header, and the header is copied in afterwards because the packed
// size is known only then. An empty result means compression failed, which SavePipelineCache tests
// for before it touches the disk.
std::vector<u8> EncodePipelineCacheFile(std::span<const u8> blob, u64 driverKey) {
    std::vector<u8> out(kPipelineCacheHeaderBytes + ZSTD_compressBound(blob.size()));
    const size_t packed = ZSTD_compress(out.data() + kPipelineCacheHeaderBytes, out.size() - kPipelineCacheHeaderBytes,
                                        blob.data(), blob.size(), 3);
    if (ZSTD_isError(packed)) {
        return {};
    }
    const FileHeader header{kMagic, kVersion, driverKey, blob.size(), packed, XXH3_64bits(blob.data(), blob.size())};
    std::memcpy(out.data(), &header, sizeof(header));
    out.resize(kPipelineCacheHeaderBytes + packed);
    return out;
}

void LogRefusedPipelineCache(const std::filesystem::path& path, std::string_view why) {
    Common::Log::WriteLine(fmt::format("Pipeline cache: {} not loaded: {}", path.string(), why));
}

// Returns the raw blob only after every check has passed; otherwise nothing, so a caller never
// sees a partly filled one. The checks run from cheap to costly: the header's identity, then its
// sizes, then the body. compressedBytes may be null and is written only on success.
std::optional<std::vector<u8>> ReadPipelineCacheFile(const std::filesystem::path& path, u64 driverKey,
                                                      u64* compressedBytes) {
    const auto refuse = [&](std::string_view reason) -> std::optional<std::vector<u8>> {
        LogRefusedPipelineCache(path, reason);
        return std::nullopt;
    };
    std::string why;
    int error = 0;
    u64 size = 0;
    const int fd = Host::OpenKeptFile(path, path.parent_path(), kPipelineCacheHeaderBytes + kPipelineCacheFileLimit,
                                      size, error, why);
    if (fd < 0) {
        // A file that does not exist is the ordinary state of a first run and is not logged; every
        // other failure to open it is.
        return error == ENOENT ? std::nullopt : refuse(why);
    }
    // Closes the descriptor on each of the many returns below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    FileHeader h{};
    if (size < kPipelineCacheHeaderBytes || !ReadAll(fd, &h, sizeof(h))) {
        return refuse(fmt::format("{} bytes, shorter than its header", size));
    }
    if (h.magic != kMagic || h.version != kVersion) {
        return refuse("not a pipeline-cache file of this version");
    }
    if (h.driverKey != driverKey) {
        return refuse("written for another driver or another pipeline path");
    }
    // Both sizes are bounded before any buffer is made from them, since they come from the file.
    // The total must match exactly: with a compressed size of 1000 the file has to be the header
    // plus 1000 bytes, so a truncated or lengthened file is refused here.
    if (h.rawSize == 0 || h.rawSize > kPipelineCacheRawLimit || h.compressedSize == 0 ||
        h.compressedSize > kPipelineCacheFileLimit || size != h.compressedSize + kPipelineCacheHeaderBytes) {
        return refuse(fmt::format("its header's sizes ({} raw, {} compressed) do not fit the file's {} bytes",
                                  h.rawSize, h.compressedSize, size));
    }
    // The body is decompressed as it is read: only the blob is held whole, and made only once the
    // frame's own header has confirmed its size.
    std::vector<u8> raw;
    struct Stream {
        ZSTD_DStream* z = ZSTD_createDStream();
        ~Stream() { ZSTD_freeDStream(z); }
    } stream;
    // At most 1 MiB of compressed data is held at a time; a 2.5 MiB body is read in three rounds
    // of 1, 1 and 0.5 MiB.
    std::vector<u8> chunk(std::min<u64>(h.compressedSize, 1u << 20));
    ZSTD_outBuffer out{};
    size_t left = 1; // nonzero while the frame is unfinished
    for (u64 read = 0; read < h.compressedSize;) {
        const u64 n = std::min<u64>(chunk.size(), h.compressedSize - read);
        if (stream.z == nullptr || !ReadAll(fd, chunk.data(), n)) {
            return refuse("its body cannot be read");
        }
        if (read == 0) {
            // The zstd frame records its own content size at its start, so the first chunk is
            // enough to compare it with the header. The values zstd returns for an unknown size or
            // a bad frame are far above the raw limit and fail the comparison too.
            if (ZSTD_getFrameContentSize(chunk.data(), n) != h.rawSize) {
                return refuse("its body's frame is not of its raw size");
            }
            raw.resize(h.rawSize);
            out = {raw.data(), raw.size(), 0};
        }
        read += n;
        ZSTD_inBuffer in{chunk.data(), n, 0};
        // One chunk may need several calls, because a call can stop before it has used all its
        // input.
        while (in.pos < in.size) {
            const size_t before_in = in.pos, before_out = out.pos;
            left = ZSTD_decompressStream(stream.z, &out, &in);
            if (ZSTD_isError(left)) {
                return refuse("its body does not decompress");
            }
            // With the output full and input left over, neither position moves. Without this test
            // the loop would never end.
            if (in.pos == before_in && out.pos == before_out) {
                return refuse("its body decompresses past its raw size");
            }
        }
    }
    // All three conditions are needed: zero from the last call means the frame was finished and
    // flushed, the position shows that the buffer was filled, and the digest shows that the bytes
    // are those that were saved.
    if (left != 0 || out.pos != h.rawSize || XXH3_64bits(raw.data(), raw.size()) != h.digest) {
        return refuse("its body does not decompress to its raw size and digest");
    }
    if (compressedBytes != nullptr) {
        *compressedBytes = h.compressedSize;
    }
    return raw;
}

// Compares the header that Vulkan defines for cache data: four 32-bit words for header length,
// header version, vendor and device, then the 16-byte cache UUID, 32 bytes together. The length is
// tested first so that neither copy nor comparison reads past a short blob. The UUID distinguishes
// drivers on the same device.
bool IsPipelineCacheCompatible(std::span<const u8> blob, const VkPhysicalDeviceProperties& props) {
    if (blob.size() < 32) {
        return false;
    }
    u32 words[4];
    std::memcpy(words, blob.data(), sizeof(words));
    return words[0] == 32 && words[1] == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && words[2] == props.vendorID &&
           words[3] == props.deviceID && std::memcmp(blob.data() + 16, props.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

// An empty path means that the cache has no file, and both loading and saving take it that way.
// The two piece-hash modes use different names, so a run in one mode does not overwrite the file
// of the other.
std::filesystem::path Renderer::Impl::PipelineCachePath() const {
    if (inputs.shaderCache == nullptr || !inputs.shaderCache->Enabled()) {
        return {};
    }
    // A folder that is empty or relative would put the file in the current folder, which is
    // nobody's to write; the run then keeps its pipeline cache in memory only.
    const std::filesystem::path folder = inputs.shaderCache->Folder();
    if (!folder.is_absolute()) {
        return {};
    }
    return folder / (inputs.aesPieceHash ? "pipeline-cache-hash2-aes.bin" : "pipeline-cache-hash2-xxh.bin");
}

// Leaves pipelineCache either usable or null. Vulkan accepts a null cache when creating pipelines,
// so a failure here costs compile time and not the pipelines themselves, and SavePipelineCache
// returns early on it.
void Renderer::Impl::LoadPipelineCache() {
    std::optional<std::vector<u8>> blob;
    u64 compressed = 0;
    const std::filesystem::path path = PipelineCachePath();
    if (!path.empty()) {
        blob = ReadPipelineCacheFile(path, pipelineCacheKey, &compressed);
    }
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(queues.physicalDevice, &props);
    if (blob && !IsPipelineCacheCompatible(*blob, props)) {
        blob.reset();
        LogRefusedPipelineCache(path, "its data was made for another device");
    }
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    // The create info only points into the blob, which therefore has to live until the create call
    // has returned.
    if (blob) {
        info.initialDataSize = blob->size();
        info.pInitialData = blob->data();
    }
    VkResult r = vkCreatePipelineCache(queues.device, &info, nullptr, &pipelineCache);
    // A driver may still refuse data whose header matched. The second try starts empty, and
    // resetting the blob also keeps the lines below from recording it as loaded.
    if (r != VK_SUCCESS && blob) {
        blob.reset();
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        r = vkCreatePipelineCache(queues.device, &info, nullptr, &pipelineCache);
    }
    if (r != VK_SUCCESS) {
        pipelineCache = VK_NULL_HANDLE;
        reports.NoteInfo(fmt::format("vkCreatePipelineCache {}", static_cast<s32>(r)));
        return;
    }
    if (blob) {
        pipelineCacheLoadedBytes = blob->size();
        pipelineCacheLastSize = blob->size();
        Common::Log::WriteLine(fmt::format("Pipeline cache: loaded {:.1f} MB ({:.1f} MB compressed)",
                                           static_cast<double>(blob->size()) / (1 << 20),
                                           static_cast<double>(compressed) / (1 << 20)));
    }
}

// Every return before the subtraction near the end leaves the change count as it was, so a save
// that was skipped or failed is tried again by the next call.
void Renderer::Impl::SavePipelineCache() {
    const std::filesystem::path path = PipelineCachePath();
    if (pipelineCaps.path == ShaderPath::Objects || pipelineCache == VK_NULL_HANDLE || path.empty()) {
        return;
    }
    // Held until the end, so saves run one after another. Two at once could both read a count of 5
    // and both subtract it, taking the counter below zero.
    std::lock_guard lock(pipelineCacheMutex);
    // Only pipelines compiled into the cache make it worth writing again; a run that found
    // everything there leaves the file alone.
    const u32 changes = pipelineCacheChanges.load();
    if (changes == 0) {
        return;
    }
    // The size is asked first and the data fetched into exactly that much: a driver may leave the
    // size it was given as it was, whatever it wrote (lavapipe does), so a larger buffer would be
    // stored whole. Pipelines made in between make the data outgrow it; then it is asked again.
    std::vector<u8> blob;
    size_t size = 0;
    VkResult r = VK_INCOMPLETE;
    // VK_INCOMPLETE means that the data grew between the two calls. After four such rounds the
    // save is given up, as a cut-off blob must not be stored.
    for (int attempt = 0; attempt < 4 && r == VK_INCOMPLETE; ++attempt) {
        size = 0;
        r = vkGetPipelineCacheData(queues.device, pipelineCache, &size, nullptr);
        if (r != VK_SUCCESS || size == 0 || size > kPipelineCacheRawLimit) {
            break;
        }
        blob.assign(size, 0);
        r = vkGetPipelineCacheData(queues.device, pipelineCache, &size, blob.data());
    }
    // Tested before the result, because an oversized cache leaves the loop with VK_SUCCESS and
    // would otherwise go on to be written from an unfetched blob.
    if (size > kPipelineCacheRawLimit) {
        Common::Log::WriteLine(fmt::format("Pipeline cache: {:.1f} MB is past the {} MB limit, not saved",
                                           static_cast<double>(size) / kMiB, kPipelineCacheRawLimit >> 20));
        return;
    }
    if (r != VK_SUCCESS || size == 0) {
        return;
    }
    // The second call may report fewer bytes than the first, so the unused tail is cut off before
    // encoding.
    blob.resize(size);
    const std::vector<u8> file = EncodePipelineCacheFile(blob, pipelineCacheKey);
    if (file.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const Host::ReplaceResult written = Host::ReplaceFileContents(path, file.data(), file.size());
    if (written.stage != Host::ReplaceStage::None) {
        // The old file stays; so that nothing half-made is left beside it, neither does the copy.
        std::filesystem::remove(std::filesystem::path(path) += ".tmp", ec);
        Common::Log::WriteLine(fmt::format("Pipeline cache: {} not written (errno {})", path.string(), written.error));
        return;
    }
    pipelineCacheLastSize = size;
    // Pipelines compiled while the data was read still count for the next save.
    pipelineCacheChanges.fetch_sub(changes);
    Common::Log::WriteLine(fmt::format("Pipeline cache: saved {:.1f} MB ({:.1f} MB compressed)",
                                       static_cast<double>(size) / kMiB,
                                       static_cast<double>(file.size() - kPipelineCacheHeaderBytes) / kMiB));
}

// count is in 32-bit words while Vulkan takes bytes, so 100 words give a codeSize of 400. The
// caller owns the module and has to destroy it.
VkShaderModule Renderer::Impl::CreateShaderModule(const u32* words, size_t count) {
    // A module without code is invalid usage, which a driver need not refuse.
    if (count == 0) {
        return VK_NULL_HANDLE;
    }
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = count * 4;
    info.pCode = words;
    VkShaderModule module = VK_NULL_HANDLE;
    const VkResult r = vkCreateShaderModule(queues.device, &info, nullptr, &module);
    if (r != VK_SUCCESS) {
        reports.NoteIssue(fmt::format("vkCreateShaderModule {}: {} bytes", static_cast<s32>(r), count * 4));
        return VK_NULL_HANDLE;
    }
    return module;
}

// Takes SPIR-V or a driver binary, as codeType says, with its length in bytes and not in words as
// CreateShaderModule does. The caller owns the object. A null result can mean missing support, a
// missing layout, an outdated binary or a reported failure.
VkShaderEXT Renderer::Impl::CreateShaderObject(VkShaderCodeTypeEXT codeType, const void* code, size_t bytes,
                                               VkShaderStageFlagBits stage, VkShaderStageFlags next) {
    // A shader object needs both set layouts; without them it would be invalid to create.
    if (vk.vkCreateShadersEXT == nullptr || bindlessLayout == VK_NULL_HANDLE || drawTableLayout == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    // The array order gives the set numbers: the bindless layout is set 0 and the draw table set
    // 1.
    const VkDescriptorSetLayout sets[2] = {bindlessLayout, drawTableLayout};
    const VkPushConstantRange push{0x7FFFFFFF, 0, Gcn::kPushConstantBytes};
    VkShaderCreateInfoEXT info{VK_STRUCTURE_TYPE_SHADER_CREATE_INFO_EXT};
    info.stage = stage;
    info.nextStage = next;
    info.codeType = codeType;
    info.codeSize = bytes;
    info.pCode = code;
    info.pName = "main";
    info.setLayoutCount = 2;
    info.pSetLayouts = sets;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    VkShaderEXT object = VK_NULL_HANDLE;
    const VkResult r = vk.vkCreateShadersEXT(queues.device, 1, &info, nullptr, &object);
    if (r != VK_SUCCESS) {
        // An incompatible binary only means the driver changed; the caller compiles again.
        if (r != VK_INCOMPATIBLE_SHADER_BINARY_EXT) {
            reports.NoteIssue(fmt::format("vkCreateShadersEXT {}: stage {:x} next {:x} code type {} of {} bytes",
                                          static_cast<s32>(r), static_cast<u32>(stage), next,
                                          static_cast<u32>(codeType), bytes));
        }
        return VK_NULL_HANDLE;
    }
    return object;
}

// States that the device cannot set dynamically must stay off this list, because
// CreatePreRasterPart then bakes their values into the part. The tests here and there read the
// same capability flags and have to change together.
std::vector<VkDynamicState> PreRasterDynamicStates(const PipelineCaps& caps) {
    std::vector<VkDynamicState> states = {
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT, VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE, VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE, VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_BIAS,
    };
    if (caps.depthClipNegativeOneToOne) {
        states.push_back(VK_DYNAMIC_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE_EXT);
    }
    if (caps.depthClampEnable) {
        states.push_back(VK_DYNAMIC_STATE_DEPTH_CLAMP_ENABLE_EXT);
    }
    return states;
}

// Builds the pre-rasterization library of a graphics pipeline, to be linked with the other parts
// later. The vertex module is required and the geometry module optional. Where a capability flag
// is set, the matching argument has no effect on the part, since the value is then dynamic.
VkPipeline Renderer::Impl::CreatePreRasterPart(VkShaderModule vertex, VkShaderModule geometry, bool negativeOneToOne,
                                               bool depthClamp) {
    if (vertex == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    VkGraphicsPipelineLibraryCreateInfoEXT library{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
    library.flags = VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    library.pNext = &rendering;
    VkPipelineShaderStageCreateInfo stages[2] = {};
    u32 stageCount = 0;
    // A null geometry module is passed over, so stageCount is 1 or 2 and the filled entries are
    // always contiguous.
    for (auto [module, bit] : {std::pair{vertex, VK_SHADER_STAGE_VERTEX_BIT}, {geometry, VK_SHADER_STAGE_GEOMETRY_BIT}}) {
        if (module != VK_NULL_HANDLE) {
            stages[stageCount] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
            stages[stageCount].stage = bit;
            stages[stageCount].module = module;
            stages[stageCount].pName = "main";
            ++stageCount;
        }
    }
    VkPipelineViewportDepthClipControlCreateInfoEXT clip{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT};
    clip.negativeOneToOne = negativeOneToOne ? VK_TRUE : VK_FALSE;
    // The viewport and scissor counts stay zero, as Vulkan requires when both are set dynamically
    // together with their counts.
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // A device with the dynamic state sets it per draw; the others bake it in.
    viewport.pNext = pipelineCaps.depthClipNegativeOneToOne ? nullptr : &clip;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // Clamping is baked in only without the dynamic state: a request for it gives VK_TRUE on such
    // a device and VK_FALSE on one that sets it per draw.
    raster.depthClampEnable = depthClamp && !pipelineCaps.depthClampEnable ? VK_TRUE : VK_FALSE;
    raster.lineWidth = 1.0f;
    const std::vector<VkDynamicState> dynamics = PreRasterDynamicStates(pipelineCaps);
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = static_cast<u32>(dynamics.size());
    dynamic.pDynamicStates = dynamics.data();
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &library;
    // Retaining the link-time information lets a later link of these parts ask for an optimized
    // pipeline. Vulkan allows that only if the parts were created with this flag.
    info.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR | VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
    info.stageCount = stageCount;
    info.pStages = stages;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pDynamicState = &dynamic;
    info.layout = pipelineLayout;
    VkPipeline part = VK_NULL_HANDLE;
    const VkResult r = vkCreateGraphicsPipelines(queues.device, pipelineCache, 1, &info, nullptr, &part);
    if (r != VK_SUCCESS) {
        reports.NoteIssue(fmt::format("vkCreateGraphicsPipelines GPL PreRaster {}", static_cast<s32>(r)));
        return VK_NULL_HANDLE;
    }
    return part;
}

// The depth and stencil values are all dynamic, which is why CreateFragmentShaderPart can pass a
// zeroed depth-stencil structure. The depth-bounds switch and its range are added as a pair under
// one capability.
std::vector<VkDynamicState> FragmentShaderDynamicStates(const PipelineCaps& caps) {
    std::vector<VkDynamicState> states = {
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,    VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,     VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP,           VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
        VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,   VK_DYNAMIC_STATE_STENCIL_REFERENCE,
    };
    if (caps.depthBounds) {
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE);
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS);
    }
    if (caps.rasterizationSamples) {
        states.push_back(VK_DYNAMIC_STATE_RASTERIZATION_SAMPLES_EXT);
    }
    return states;
}

// Builds the fragment-shader library, with the same creation flags and pipeline layout as the
// pre-rasterization part. Without a pixel module there is nothing to build and the result is null,
// with no issue noted.
VkPipeline Renderer::Impl::CreateFragmentShaderPart(VkShaderModule pixel, u32 samples, bool alphaToCoverage,
                                                    bool sampleShading) {
    if (pixel == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    VkGraphicsPipelineLibraryCreateInfoEXT library{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
    library.flags = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    library.pNext = &rendering;
    VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stage.stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stage.module = pixel;
    stage.pName = "main";
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // Vulkan's sample flags have the value of their count, so 4 converts directly to the 4-sample
    // bit. Zero is raised to 1 because it is no valid sample count.
    multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(samples < 1 ? 1 : samples);
    multisample.alphaToCoverageEnable = alphaToCoverage && !pipelineCaps.alphaToCoverageEnable ? VK_TRUE : VK_FALSE;
    multisample.sampleShadingEnable = sampleShading ? VK_TRUE : VK_FALSE;
    // A minimum of 1.0 asks for the shader to run for every sample and not just for a fraction of
    // them.
    multisample.minSampleShading = sampleShading ? 1.0f : 0.0f;
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    const std::vector<VkDynamicState> dynamics = FragmentShaderDynamicStates(pipelineCaps);
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = static_cast<u32>(dynamics.size());
    dynamic.pDynamicStates = dynamics.data();
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &library;
    info.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR | VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
    info.stageCount = 1;
    info.pStages = &stage;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pDynamicState = &dynamic;
    info.layout = pipelineLayout;
    VkPipeline part = VK_NULL_HANDLE;
    const VkResult r = vkCreateGraphicsPipelines(queues.device, pipelineCache, 1, &info, nullptr, &part);
    if (r != VK_SUCCESS) {
        reports.NoteIssue(fmt::format("vkCreateGraphicsPipelines GPL FragShader {}", static_cast<s32>(r)));
        vkDestroyPipeline(queues.device, part, nullptr);
        return VK_NULL_HANDLE;
    }
    return part;
}

// With failOnCompileRequired set, this only asks whether the pipeline can be had without compiling
// and returns null if it cannot. Such a request needs the cache-control feature and is turned down
// at once without it. The caller owns the pipeline returned.
VkPipeline Renderer::Impl::CreateComputePipeline(const u32* words, size_t count, bool failOnCompileRequired) {
    if (failOnCompileRequired && !pipelineCaps.pipelineCreationCacheControl) {
        return VK_NULL_HANDLE;
    }
    VkShaderModule module = CreateShaderModule(words, count);
    if (module == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    if (failOnCompileRequired) {
        info.flags = VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
    }
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = pipelineLayout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = vkCreateComputePipelines(queues.device, pipelineCache, 1, &info, nullptr, &pipeline);
    // The module is needed only during creation, so it is released here on success and failure
    // alike.
    vkDestroyShaderModule(queues.device, module, nullptr);
    if (r != VK_SUCCESS) {
        // VK_PIPELINE_COMPILE_REQUIRED is a positive code and the expected answer to a request
        // that forbids compiling, so only negative codes are reported.
        if (r < 0) {
            reports.NoteIssue(fmt::format("vkCreateComputePipelines {}: {} bytes", static_cast<s32>(r), count * 4));
        }
        vkDestroyPipeline(queues.device, pipeline, nullptr);
        return VK_NULL_HANDLE;
    }
    // A pipeline obtained without compiling adds nothing to the cache, and counting it would make
    // the next save rewrite the file for no gain.
    if (!failOnCompileRequired) {
        pipelineCacheChanges.fetch_add(1);
    }
    return pipeline;
}

// Works for a shader that has only some of its handles, since Vulkan ignores null in its destroy
// calls. The shader object needs the extra test because its destroy function is an extension
// pointer that may itself be null. The GPU must be done with all three.
void Renderer::Impl::DestroyCompiled(const CompiledShader& c) {
    if (c.object != VK_NULL_HANDLE && vk.vkDestroyShaderEXT != nullptr) {
        vk.vkDestroyShaderEXT(queues.device, c.object, nullptr);
    }
    vkDestroyShaderModule(queues.device, c.module, nullptr);
    vkDestroyPipeline(queues.device, c.pipeline, nullptr);
}

// Creates the image, binds memory to it and, if asked, makes a view over all its mips and layers.
// Each step runs only if the one before succeeded, and a failure anywhere ends in one report and
// an empty out. The old contents of out are overwritten and not destroyed, so it must hold no live
// handles.
void Renderer::Impl::CreateImage(Tex& out, VkImageType type, VkImageViewType viewType, VkFormat format, u32 width,
                                 u32 height, u32 depth, u32 layers, VkSampleCountFlagBits samples,
                                 VkImageUsageFlags usage, u32 mips, u32, VkImageCreateFlags flags, bool makeView) {
    out = {};
    const VkDevice device = queues.device;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.flags = flags;
    // Vulkan permits cube views only on images created with this flag, so it is derived from the
    // view type even when makeView is false.
    if (viewType == VK_IMAGE_VIEW_TYPE_CUBE || viewType == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) {
        info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    }
    info.imageType = type;
    info.format = format;
    info.extent = {width, height, depth};
    info.mipLevels = mips;
    info.arrayLayers = layers;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = vkCreateImage(device, &info, nullptr, &out.image);
    if (r == VK_SUCCESS) {
        VkMemoryRequirements req{};
        vkGetImageMemoryRequirements(device, out.image, &req);
        // Dedicated memory until the texture side brings its image blocks.
        out.memory = memory.AllocateMemory(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, false, true, nullptr);
        // A failed allocation is turned into a Vulkan error so that it takes the same report and
        // clean-up path as the other steps.
        r = out.memory == VK_NULL_HANDLE ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                         : vkBindImageMemory(device, out.image, out.memory, 0);
    }
    if (r == VK_SUCCESS && makeView) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = out.image;
        view.viewType = viewType;
        view.format = format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, 0, layers};
        r = vkCreateImageView(device, &view, nullptr, &out.view);
    }
    if (r != VK_SUCCESS) {
        reports.NoteIssue(fmt::format(
            "vkCreateImage {}: format {} type {} {}x{}x{} layers {} levels {} samples {} usage {:x} flags {:x}",
            static_cast<s32>(r), static_cast<s32>(format), static_cast<u32>(type), width, height, depth, layers,
            mips, static_cast<u32>(samples), usage, info.flags));
        DestroyTex(out);
    }
}

// Goes in reverse order of creation: view, image, memory. Null handles are ignored, so it also
// cleans up a half-built image from CreateImage, and clearing the record makes a second call do
// nothing. The GPU must have finished using the image.
void Renderer::Impl::DestroyTex(Tex& tex) {
    vkDestroyImageView(queues.device, tex.view, nullptr);
    vkDestroyImage(queues.device, tex.image, nullptr);
    vkFreeMemory(queues.device, tex.memory, nullptr);
    tex = {};
}

} // namespace Gpu
