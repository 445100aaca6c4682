// One guest stage into the Vulkan objects draws and dispatches bind: from a stored driver binary,
// from SPIR-V of the shader cache, or translated; with the statistics probe of debug runs.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>

#include <atomic>
#include <fmt/format.h>
#include <xxhash.h>

#include "gpu/cache/shader_cache.h"
#include "gpu/gcn/analysis.h"
#include "gpu/gcn/emit_spirv.h"
#include "gpu/gcn/program_words.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "orbis/common/debug.h"

namespace Gpu {

namespace {

// Turns one guest shader stage into the handles the renderer binds. CompileStage tries a cached
// driver binary first, then cached SPIR-V, then a translation of the guest code; the last two go
// through CreateStageObjects, which picks the kind of handle by pipelineCaps.path. DriverIdentity
// and BinaryKey tie cached binaries to one driver. Apart from that path, ShaderAddressEntry
// recognises two programs by their footer hash, and published counters feed a summary line. Stage
// numbers index this table: 0 vertex, 1 fragment, 2 compute.
constexpr VkShaderStageFlagBits kStageBits[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                 VK_SHADER_STAGE_COMPUTE_BIT};

VkShaderStageFlags NextStages(u8 stage) {
    // Fragment and compute have no stage after them, so they give 0.
    return stage == 0 ? VK_SHADER_STAGE_GEOMETRY_BIT | VK_SHADER_STAGE_FRAGMENT_BIT : 0;
}

u64 NowNs() {
    // The steady clock never runs backwards, so the unsigned differences taken from these values
    // cannot wrap.
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}


} // namespace

std::atomic<int>& CompileMode() {
    // Callers get a reference, so they read and set the same process-wide value. Being local to
    // the function, it is ready whenever it is first asked for, even during static initialisation.
    static std::atomic<int> mode{0};
    return mode;
}

bool TempStatsEnabled() {
    // Read once and kept, so changing the switch later has no effect on a running process.
    static const bool on = Common::DebugLevel2Switch("ZEPH_TEMP_STATS");
    return on;
}

bool IsClearShaderProgram(std::span<const u32> code) {
    // A prefix test: the size check comes first so that the comparison cannot run past a shorter
    // program, and words after the prefix are ignored.
    return code.size() >= kClearShaderWords.size() &&
           std::equal(kClearShaderWords.begin(), kClearShaderWords.end(), code.begin());
}

// Returns the eight bytes at offset 16 of the program's footer. A failed read, a first word other
// than kProgramHeader or a missing signature gives 0, so callers can treat 0 as no hash.
u64 ProgramFooterHash(const std::function<const u8*(u64, u64)>& read, u64 address) {
    const u8* head = read(address, 8);
    if (head == nullptr) {
        return 0;
    }
    u32 words[2];
    std::memcpy(words, head, 8);
    if (words[0] != kProgramHeader) {
        return 0;
    }
    // The second program word places the footer: with words[1] = 16 it starts 8 * 16 + 8 = 136
    // bytes after the address. The 64-bit factor keeps a large word from wrapping the product.
    const u8* footer = read(address + 8ull * words[1] + 8, 24);
    if (footer == nullptr || !FooterSignatureAt(footer)) {
        return 0;
    }
    u64 hash;
    std::memcpy(&hash, footer + 16, 8);
    return hash;
}

// Recognises two programs that follow each other. The kFirst footer matches by itself and sets
// footerLatch; kSecond matches only if the call just before it matched kFirst, and only with bit
// 30 of cbBlend0Control set. The result thus depends on the order of calls, and a call left out or
// added between the two changes it.
bool Renderer::Impl::ShaderAddressEntry(const ShaderAddressState& d, const std::function<const u8*(u64, u64)>& read) {
    constexpr u64 kFirst = 0x107d87f9d56574cfull;
    constexpr u64 kSecond = 0xabd418f2b4587d5dull;
    // The low register counts units of 256 bytes and the high one starts at bit 40: pgmLoPs 0x1234
    // with pgmHiPs 1 gives 0x10000123400.
    const u64 address = u64{d.pgmLoPs} * 256 + (u64{d.pgmHiPs} << 40);
    // These cheap register tests come before any guest memory is read. A cbColorControl of
    // 0x00CC0010, for example, has 1 in bits 4 to 6 and passes that part.
    const bool eligible = footerCheck && ((d.cbColorControl >> 4) & 7) == 1 && (d.dbRenderControl & 3) == 0 &&
                          address != 0 && !d.queryActive && d.queryIndex == -1 && d.predicationAddress == 0;
    if (!eligible) {
        // An ineligible call between the two programs breaks the pair.
        footerLatch = false;
        return false;
    }
    auto it = programFooters.find(address);
    if (it == programFooters.end()) {
        // The hash is kept per address, a 0 for no footer included, so guest memory is not read
        // again while the entry stays.
        it = programFooters.emplace(address, ProgramFooterHash(read, address)).first;
    }
    if (it->second == kFirst) {
        footerLatch = true;
        return true;
    }
    // The latch is read before it is cleared, so one kFirst admits one kSecond: with the blend bit
    // set, the calls kFirst, kSecond, kSecond give true, true, false.
    const bool after = it->second == kSecond && footerLatch;
    footerLatch = false;
    return after && ((d.cbBlend0Control >> 30) & 1) != 0;
}

namespace {
// Borrowed: the counters must stay alive until null or another set is published, because
// StageCompilesLine reads through this pointer.
std::atomic<const CompileCounters*> g_published{nullptr};
} // namespace

void PublishCompileCounters(const CompileCounters* counters) { g_published.store(counters); }

std::string StageCompilesLine() {
    const CompileCounters* c = g_published.load();
    if (c == nullptr) {
        // Empty until counters are published. The three loads below are separate, so during
        // compiles the numbers may come from slightly different moments.
        return {};
    }
    return fmt::format("Renderer stage compiles: {} translated, {} from cached SPIR-V, {} from cached driver binaries",
                       c->translations.load(), c->cachedSpirv.load(), c->cachedBinaries.load());
}

// The driver identity is the seed of the hash, so the same content gets another key under another
// driver, and a binary made by the former one is not looked up.
u64 BinaryKey(u64 contentId, u64 driverIdentity) {
    u8 bytes[8];
    std::memcpy(bytes, &contentId, 8); // little-endian host
    return Zeph::PieceHash::RapidHash(bytes, 8, driverIdentity);
}

// Works out the hash on the first call and returns the stored value afterwards. Threads that
// arrive during the first call wait for it to end.
u64 Renderer::Impl::DriverIdentity() {
    std::call_once(driverIdentityOnce, [this] {
        if (queues.physicalDevice == VK_NULL_HANDLE) {
            // This still uses up the one run, so the value keeps its initial state even if a
            // device is set later.
            return;
        }
        VkPhysicalDeviceShaderObjectPropertiesEXT objects{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_PROPERTIES_EXT};
        VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        if (vk.vkCreateShadersEXT != nullptr) {
            // The shader object properties are asked for only when that extension's entry point is
            // loaded. Otherwise the UUID and binary version stay zero, and the vendor, device and
            // driver version alone tell drivers apart.
            props.pNext = &objects;
        }
        vkGetPhysicalDeviceProperties2(queues.physicalDevice, &props);
        // 16 bytes of UUID and four 4-byte numbers make 32 bytes without padding, so the hash
        // covers nothing but these fields. A change of layout changes the identity and with it the
        // keys of stored binaries.
        struct {
            u8 uuid[VK_UUID_SIZE];
            u32 binaryVersion, vendor, device, driver;
        } identity{};
        std::memcpy(identity.uuid, objects.shaderBinaryUUID, VK_UUID_SIZE);
        identity.binaryVersion = objects.shaderBinaryVersion;
        identity.vendor = props.properties.vendorID;
        identity.device = props.properties.deviceID;
        identity.driver = props.properties.driverVersion;
        driverIdentityValue = XXH3_64bits(&identity, sizeof(identity));
    });
    return driverIdentityValue;
}

// Tells whether creation gave what the current path must have. For vertex and fragment stages off
// the Objects path only the module counts: a null pipeline there is no failure.
bool Renderer::Impl::StageHandleSet(u8 stage, const CompiledShader& c) const {
    if (pipelineCaps.path == ShaderPath::Objects) {
        return c.object != VK_NULL_HANDLE;
    }
    return stage == 2 ? c.pipeline != VK_NULL_HANDLE : c.module != VK_NULL_HANDLE;
}

// Reports no error itself: a failed creation shows as a null handle, which CompileStage tests with
// StageHandleSet. The key in `out` must be set before the call, because the debug copy of the
// SPIR-V is filed under it.
void Renderer::Impl::CreateStageObjects(Compiled& out, u8 stage, const u32* words, size_t count) {
    const u64 start = NowNs();
    if (switches.debugLevel > 0 && count != 0) {
        // The map is shared, so the lock covers stages being compiled on other threads at the same
        // time.
        std::lock_guard lock(stageSpirvMutex);
        stageSpirv[out.key].assign(words, words + count);
    }
    if (pipelineCaps.path == ShaderPath::Objects) {
        const std::vector<u32> copy(words, words + count);
        // This call takes the size in bytes, hence the factor 4; the pipeline and module calls
        // below take a count of words.
        out.object = CreateShaderObject(VK_SHADER_CODE_TYPE_SPIRV_EXT, copy.data(), copy.size() * 4, kStageBits[stage],
                                        NextStages(stage));
    } else if (stage == 2) {
        out.pipeline = CreateComputePipeline(words, count, false);
    } else {
        out.module = count == 0 ? VK_NULL_HANDLE : CreateShaderModule(words, count);
        if (out.module != VK_NULL_HANDLE && pipelineCaps.path == ShaderPath::Gpl) {
            // A missing part only means the pipeline build makes one; the module decides.
            out.pipeline = stage == 1 ? CreateFragmentShaderPart(out.module)
                                      : CreatePreRasterPart(out.module, VK_NULL_HANDLE,
                                                            !pipelineCaps.depthClipNegativeOneToOne);
            if (out.pipeline != VK_NULL_HANDLE) {
                CountLibraryPart();
            }
        }
    }
    // Added whether or not a handle came out, so failed creations are part of the time too.
    compileCounters.createNs.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

// The returned value carries the key in all cases. A refused stage or translation leaves text in
// `error`, but a driver object that could not be made after a good translation does not, so
// callers must check the handle as well. `noCache` turns off both reading from and writing to the
// cache. A translation overwrites the stage and the two code spans in `input`, and leaves those
// spans empty.
Compiled Renderer::Impl::CompileStage(u8 stage, u64 address, u64 key, Gcn::Input& input, std::vector<u32> code,
                                      std::vector<u32> fetch, std::vector<Gcn::SlotSpec> slots, bool noCache) {
    Compiled out;
    out.key = key;
    // kStageBits has three entries, so a greater stage must stop here before it is used as an
    // index.
    if (stage > 2) {
        out.error = fmt::format("stage {} cannot be compiled", stage);
        return out;
    }
    ShaderCacheLink* cache = inputs.shaderCache;
    const bool stats = TempStatsEnabled();
    // Statistics runs skip the cache lookup because both cached routes return before the probe is
    // reached.
    if (!noCache && !stats && cache != nullptr) {
        if (pipelineCaps.path == ShaderPath::Objects) {
            // A content id of 0 is taken as none known, which leaves the SPIR-V lookup below.
            if (const u64 content = cache->ContentIdOf(key); content != 0) {
                const auto binary = cache->FindBinary(BinaryKey(content, DriverIdentity()));
                if (binary != nullptr && !binary->bytes.empty()) {
                    out.object = CreateShaderObject(VK_SHADER_CODE_TYPE_BINARY_EXT, binary->bytes.data(),
                                                    binary->bytes.size(), kStageBits[stage], NextStages(stage));
                    // A binary the driver does not accept leaves the object null, and control
                    // falls through to the cached SPIR-V.
                    if (out.object != VK_NULL_HANDLE) {
                        // No translation runs on this route, so the export mask has to come from
                        // the cache entry.
                        out.exportMask = binary->export_mask;
                        compileCounters.cachedBinaries.fetch_add(1, std::memory_order_relaxed);
                        return out;
                    }
                }
            }
        }
        if (const auto cached = cache->FindShader(key); cached != nullptr && !cached->words.empty()) {
            CreateStageObjects(out, stage, cached->words.data(), cached->words.size());
            if (StageHandleSet(stage, out)) {
                out.exportMask = cached->export_mask;
                compileCounters.cachedSpirv.fetch_add(1, std::memory_order_relaxed);
                return out;
            }
            // Whatever the cached module gave is replaced by the translation's.
            DestroyCompiled(out);
            // Clears the destroyed handles so they cannot be used or freed again. The key goes
            // with them and must be set once more.
            out = Compiled{};
            out.key = key;
        }
    }

    input.stage = stage;
    input.code = code;
    input.fetchCode = fetch;
    compileCounters.translations.fetch_add(1, std::memory_order_relaxed);
    std::vector<u32> words;
    u64 mask = 0;
    bool ok;
    {
        const u64 t0 = NowNs();
        const Gcn::Analysis analysis = Gcn::Analyze(input);
        const u64 t1 = NowNs();
        // The optimiser time is a running figure for this thread, so the difference is this
        // translation's share. It is spent inside EmitSpirv and thus also counted in emitNs;
        // adding the two would count it twice.
        const u64 optimiserBefore = Gcn::ThreadOptimiserNs();
        ok = Gcn::EmitSpirv(analysis, input, slots, words, mask, out.error, false);
        compileCounters.optimiseNs.fetch_add(Gcn::ThreadOptimiserNs() - optimiserBefore, std::memory_order_relaxed);
        compileCounters.analyseNs.fetch_add(t1 - t0, std::memory_order_relaxed);
        compileCounters.emitNs.fetch_add(NowNs() - t1, std::memory_order_relaxed);
    }
    // The spans must not outlive the words this call owns.
    input.code = {};
    input.fetchCode = {};
    if (!ok) {
        if (out.error.empty()) {
            // Gives a refusal some text even when the emitter supplied none, so that a caller can
            // tell it by a non-empty error.
            out.error = "translation failed";
        }
        compileCounters.refused.fetch_add(1, std::memory_order_relaxed);
        return out;
    }
    // Drops any text left by an emitter that succeeded all the same.
    out.error.clear();
    CreateStageObjects(out, stage, words.data(), words.size());
    out.exportMask = mask;
    // The probe builds a graphics pipeline, so compute stages are left out.
    if (stats && !words.empty() && stage != 2) {
        ProbeStatistics(stage, address, words);
    }
    // Only a translation that gave usable handles is stored, which keeps SPIR-V the driver turned
    // down out of the cache.
    if (!noCache && cache != nullptr && StageHandleSet(stage, out) && cache->Enabled() && !cache->AheadOfTime()) {
        cache->QueueShaderWrite(key, stage, mask, words.data(), words.size());
    }
    return out;
}

// Builds a throwaway pipeline around the stage, asks the driver for its statistics and prints them
// as one line. Nothing is handed back, so a failed probe only changes the printed line and leaves
// the compiled stage as it was. Stages other than 0 are labelled and built as fragment shaders.
void Renderer::Impl::ProbeStatistics(u8 stage, u64 address, const std::vector<u32>& words) {
    // A fragment shader is probed together with a vertex shader, so this minimal one is compiled
    // once for the process. Without a compiler, or if compiling fails, it stays empty and fragment
    // probes print "unsupported".
    static std::once_flag dummyOnce;
    static std::vector<u32> dummy;
    std::call_once(dummyOnce, [this] {
        if (glslCompiler != nullptr) {
            std::string error;
            dummy = glslCompiler->Compile("#version 460\nvoid main() { gl_Position = vec4(0.0); }\n",
                                          GlslCompiler::Vertex, error);
        }
    });
    std::string line = fmt::format("TEMP stats {} {:x}:", stage == 0 ? "vs" : "ps", address);
    const VkDevice device = queues.device;
    {
        static std::mutex callsMutex;
        std::lock_guard lock(callsMutex);
        // Calls that are already in place are kept, so the lookup is not repeated once it has
        // succeeded.
        if (!statisticsCalls.properties && device != VK_NULL_HANDLE) {
            // Null unless the device was made with the extension.
            auto props = reinterpret_cast<PFN_vkGetPipelineExecutablePropertiesKHR>(
                vkGetDeviceProcAddr(device, "vkGetPipelineExecutablePropertiesKHR"));
            auto stats = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
                vkGetDeviceProcAddr(device, "vkGetPipelineExecutableStatisticsKHR"));
            statisticsCalls.supported = props != nullptr && stats != nullptr;
            statisticsCalls.properties = props;
            statisticsCalls.statistics = stats;
            statisticsCalls.createPipeline = [](VkDevice d, const VkGraphicsPipelineCreateInfo* info, VkPipeline* out) {
                return vkCreateGraphicsPipelines(d, VK_NULL_HANDLE, 1, info, nullptr, out);
            };
        }
    }
    // Capturing statistics on a device made without executable properties is invalid usage.
    if (!statisticsCalls.supported || !statisticsCalls.properties || !statisticsCalls.statistics ||
        (stage == 1 && dummy.empty())) {
        line += " unsupported\n";
        std::fputs(line.c_str(), stderr);
        return;
    }
    VkShaderModule modules[2] = {};
    VkPipelineShaderStageCreateInfo stages[2] = {};
    u32 stageCount = 0;
    auto addStage = [&](const std::vector<u32>& code, VkShaderStageFlagBits bit) {
        VkShaderModule module = CreateShaderModule(code.data(), code.size());
        if (module == VK_NULL_HANDLE) {
            return false;
        }
        // Noted as soon as it exists, so the loop at the end frees it even when a later stage or
        // the pipeline fails.
        modules[stageCount] = module;
        stages[stageCount] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stages[stageCount].stage = bit;
        stages[stageCount].module = module;
        stages[stageCount].pName = "main";
        ++stageCount;
        return true;
    };
    const VkShaderStageFlagBits probed = stage == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    // The dummy goes in first, and the && stops before the second module if the first could not be
    // made.
    bool made = stage == 0 ? addStage(words, probed) : addStage(dummy, VK_SHADER_STAGE_VERTEX_BIT) && addStage(words, probed);
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (made) {
        VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        // With these two states dynamic, the viewport structure keeps its zero counts and null
        // pointers. Nothing is drawn, so they are never set.
        const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT, VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT};
        VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamics;
        VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        std::array<VkPipelineColorBlendAttachmentState, 8> attachments{};
        for (auto& a : attachments) {
            // 15 is 1 + 2 + 4 + 8, the red, green, blue and alpha bits. Writing all channels of
            // all eight targets gives a driver no reason to drop a fragment output as unused,
            // which would lower the figures.
            a.colorWriteMask = 15;
        }
        VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        blend.logicOp = VK_LOGIC_OP_COPY;
        blend.attachmentCount = 8;
        blend.pAttachments = attachments.data();
        std::array<VkFormat, 8> formats;
        formats.fill(VK_FORMAT_R32G32B32A32_SFLOAT);
        VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        rendering.colorAttachmentCount = stage == 1 ? 8 : 0;
        rendering.pColorAttachmentFormats = stage == 1 ? formats.data() : nullptr;
        rendering.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
        VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        // The attachment formats are chained here for dynamic rendering, which takes the place of
        // a render pass.
        info.pNext = &rendering;
        // Vulkan allows the statistics query below only on pipelines created with this flag.
        info.flags = VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
        info.stageCount = stageCount;
        info.pStages = stages;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pDepthStencilState = &depth;
        // A vertex probe declares no colour attachments, so it needs no blend state.
        info.pColorBlendState = stage == 1 ? &blend : nullptr;
        info.pDynamicState = &dynamic;
        info.layout = pipelineLayout;
        made = statisticsCalls.createPipeline(device, &info, &pipeline) == VK_SUCCESS && pipeline != VK_NULL_HANDLE;
    }
    if (!made) {
        line += " pipeline failed";
    } else {
        VkPipelineInfoKHR which{VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR};
        which.pipeline = pipeline;
        u32 count = 0;
        // Asked twice: with a null array for the count, then to fill the array. The resize
        // afterwards keeps just the entries the second call reports. The statistics below are
        // fetched in the same way.
        statisticsCalls.properties(device, &which, &count, nullptr);
        std::vector<VkPipelineExecutablePropertiesKHR> executables(count, {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR});
        statisticsCalls.properties(device, &which, &count, executables.data());
        executables.resize(count);
        for (u32 i = 0; i < count; ++i) {
            // Skips executables without the probed stage, such as one holding only the dummy
            // vertex shader.
            if ((executables[i].stages & probed) == 0) {
                continue;
            }
            VkPipelineExecutableInfoKHR exe{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR};
            exe.pipeline = pipeline;
            exe.executableIndex = i;
            u32 n = 0;
            statisticsCalls.statistics(device, &exe, &n, nullptr);
            std::vector<VkPipelineExecutableStatisticKHR> list(n, {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR});
            statisticsCalls.statistics(device, &exe, &n, list.data());
            list.resize(n);
            for (const auto& s : list) {
                u64 raw;
                std::memcpy(&raw, &s.value, 8);
                const double value = s.format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_FLOAT64_KHR
                                         ? s.value.f64
                                         : static_cast<double>(raw);
                line += fmt::format(" [{}]={}", s.name, value);
            }
        }
        vkDestroyPipeline(device, pipeline, nullptr);
    }
    // Reached on failure too, when stageCount may be 0 or 1. Modules are needed only while the
    // pipeline is being created, so they can go now.
    for (u32 i = 0; i < stageCount; ++i) {
        vkDestroyShaderModule(device, modules[i], nullptr);
    }
    line += '\n';
    std::fputs(line.c_str(), stderr); // one call, so concurrent probes interleave whole lines
}

} // namespace Gpu
