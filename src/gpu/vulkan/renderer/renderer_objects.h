#pragma once
// The objects the renderer set-up makes and the teardown releases: entry points, frame-slot
// command buffers and synchronisation, recording seats, query pools, draw tables and their
// descriptor sets, the bindless set with its defaults, layouts, the pipeline cache, the clear
// vertex shader, the retire thread, and the small interfaces of the services set-up calls.
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gpu/vulkan/renderer/renderer.h"
#include "gpu/vulkan/renderer/shader_object_compat.h"
#include "gpu/vulkan/vk_gpu/pipeline_caps.h"
#include "orbis/common/types.h"

namespace Gpu {

struct CachedShader;
struct CachedBinary;

// Device entry points fetched at set-up; null where the device or the switches leave them out.
struct EntryPoints {
    PFN_vkCreateShadersEXT vkCreateShadersEXT = nullptr;
    PFN_vkGetShaderBinaryDataEXT vkGetShaderBinaryDataEXT = nullptr;
    PFN_vkCmdBindShadersEXT vkCmdBindShadersEXT = nullptr;
    PFN_vkDestroyShaderEXT vkDestroyShaderEXT = nullptr;
    PFN_vkCmdSetVertexInputEXT vkCmdSetVertexInputEXT = nullptr;
    PFN_vkCmdSetPolygonModeEXT vkCmdSetPolygonModeEXT = nullptr;
    PFN_vkCmdSetSampleMaskEXT vkCmdSetSampleMaskEXT = nullptr;
    PFN_vkCmdSetLogicOpEnableEXT vkCmdSetLogicOpEnableEXT = nullptr;
    PFN_vkCmdSetRasterizationSamplesEXT vkCmdSetRasterizationSamplesEXT = nullptr;
    PFN_vkCmdSetAlphaToCoverageEnableEXT vkCmdSetAlphaToCoverageEnableEXT = nullptr;
    PFN_vkCmdSetColorBlendEnableEXT vkCmdSetColorBlendEnableEXT = nullptr;
    PFN_vkCmdSetColorBlendEquationEXT vkCmdSetColorBlendEquationEXT = nullptr;
    PFN_vkCmdSetColorWriteMaskEXT vkCmdSetColorWriteMaskEXT = nullptr;
    PFN_vkCmdSetDepthClampEnableEXT vkCmdSetDepthClampEnableEXT = nullptr;
    PFN_vkCmdSetDepthClipNegativeOneToOneEXT vkCmdSetDepthClipNegativeOneToOneEXT = nullptr;
    PFN_vkCmdPushDescriptorSetKHR vkCmdPushDescriptorSetKHR = nullptr;
    PFN_vkCmdBeginConditionalRenderingEXT vkCmdBeginConditionalRenderingEXT = nullptr;
    PFN_vkCmdEndConditionalRenderingEXT vkCmdEndConditionalRenderingEXT = nullptr;
    PFN_vkCmdBindIndexBuffer2KHR vkCmdBindIndexBuffer2KHR = nullptr;
    PFN_vkCmdBeginDebugUtilsLabelEXT vkCmdBeginDebugUtilsLabelEXT = nullptr;
    PFN_vkCmdEndDebugUtilsLabelEXT vkCmdEndDebugUtilsLabelEXT = nullptr;
    PFN_vkGetDeviceFaultInfoEXT vkGetDeviceFaultInfoEXT = nullptr;
    PFN_vkCmdSetCheckpointNV vkCmdSetCheckpointNV = nullptr;
    PFN_vkGetQueueCheckpointDataNV vkGetQueueCheckpointDataNV = nullptr;
};

struct RecordingSeat {
    std::array<VkCommandPool, 2> pools{}; // one per frame slot
    std::array<std::vector<VkCommandBuffer>, 2> commands;
};

// An image with its memory and default view; all zero: no image. An image in an image block has
// its range there (`size`); one with memory of its own has `dedicatedSize`.
struct Tex {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    u32 usage = 0;
    u64 offset = 0;
    u64 size = 0;
    u64 dedicatedSize = 0;
    bool inSystemMemory = false; // placed outside device-local memory near the budget
};

// A compiled stage as the shader tables keep it, and as a compile hands it over: with the vertex
// program's parameter-export mask and, for a program the translator refused, its text. Nobody
// destroys its handles but the one who takes it over.
struct CompiledShader {
    u64 key = 0;
    VkShaderEXT object = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE; // library part, or the whole compute pipeline
    u64 exportMask = 0;
    std::string error;
};
using Compiled = CompiledShader;

// The shaders compiled so far and those being compiled.
struct ShaderTables {
    std::shared_mutex shaderLock; // guards the tables
    std::unordered_map<u64, std::shared_future<CompiledShader>> pendingShaders;
    std::unordered_map<u64, std::shared_future<VkPipeline>> pendingPipelines;
    std::unordered_map<u64, CompiledShader> compiledShaders;
    std::unordered_map<u64, u64> exportMasks;
};

// The shader compile workers: two queues, the first always served first, each in arrival order.
// The workers start together with the first job. A job is called with true to run it, or once
// with false when the pool stops before it ran, so that its waiters still get a result.
struct CompilePool {
    using Job = std::function<void(bool run)>;
    CompilePool() = default;
    ~CompilePool() { Stop(); }
    CompilePool(const CompilePool&) = delete;
    CompilePool& operator=(const CompilePool&) = delete;
    // Appends to queue 0 or 1, starting the workers on first use; false (job not queued, and
    // dropped) once the pool has stopped or when no worker could start.
    bool Enqueue(Job job, int queue);
    // Drops the queued jobs, lets the running ones finish and joins the workers.
    void Stop();
    void WorkerMain();

    u32 workerCount = 0; // 0: the host's processor count
    std::mutex mutex; // guards everything below
    std::condition_variable condition;
    bool stop = false;
    std::array<std::deque<Job>, 2> queues;
    std::vector<std::thread> workers;
};

// The pipeline log the draw path fills while ZEPH_TEMP_PIPELOG is on.
struct PipelineLog {
    static constexpr size_t kDrawStateBytes = 168;
    static constexpr size_t kPipelineRecordBytes = 24;
    std::mutex mutex;
    std::vector<std::array<u8, kDrawStateBytes>> drawStates;
    std::map<u64, std::array<u8, kPipelineRecordBytes>> pipelines;
};

// What set-up and the deferred jobs ask of the shader cache. The cache's read-ahead and writer
// call the hooks later on their own threads; clearing a hook ends those calls.
class ShaderCacheLink {
public:
    using PrewarmHook = std::function<u32(u64 shaderKey, u64 contentId, u32 stage)>;
    virtual ~ShaderCacheLink() = default;
    virtual bool Enabled() { return false; }
    virtual bool AheadOfTime() { return false; }
    virtual std::filesystem::path Folder() { return {}; }
    virtual std::shared_ptr<const CachedShader> FindShader(u64) { return nullptr; }
    virtual std::shared_ptr<const CachedBinary> FindBinary(u64) { return nullptr; }
    virtual u64 ContentIdOf(u64) { return 0; }
    virtual bool HasBinary(u64) { return false; }
    // Hands a newly translated module over for a later write; a key already known or pending is
    // dropped. Only an enabled cache of the on-demand kind keeps it.
    virtual void QueueShaderWrite(u64, u32, u64, const u32*, size_t) {}
    // The progress counters of stage compiles: one queued, one finished.
    virtual void NoteShaderQueued() {}
    virtual void NoteShaderFinished() {}
    // ... and of pipeline builds on the compile pool; the cache's writer waits for both to settle.
    virtual void NotePipelineQueued() {}
    virtual void NotePipelineFinished() {}
    virtual void SetPrewarmHook(PrewarmHook) {}
    virtual void SetReadAheadDoneHook(std::function<void()>) {}
    virtual void SetWriteDoneHook(std::function<void(bool)>) {}
    virtual void FlushAtExit() {}
};

// The pipeline side's services set-up and the deferred jobs call: the ahead-of-time build, the
// recipe pipelines and the recipe report. They arrive with the pipeline work; until then they do
// nothing.
class PipelineServices {
public:
    virtual ~PipelineServices() = default;
    virtual void AotBuild(Renderer::Impl&) {}
    virtual void BuildRecipePipelines() {}
    // 136-byte pipeline pairs to prebuild for this device.
    virtual std::vector<std::array<u8, 136>> CollectRecipePipelines(bool, bool, bool) { return {}; }
    virtual void ReportRecipes() {}
};

// Where a device-lost report ends: the fatal graphics error and the session report archive.
struct FatalSinks {
    std::function<void(std::string_view title, std::string_view message)> fatalGraphicsError;
    // Empty: the process's "session" archive.
    std::function<void(std::string_view name, std::string_view data)> addSessionEntryForTest;
};

// The retire thread and what wakes it.
struct RetireThreadState {
    VkSemaphore timelineSemaphore = VK_NULL_HANDLE;
    u64 timelineValue = 0;
    std::jthread retireThread;
    std::mutex retireMutex; // guards retireTarget and retireNotification
    std::condition_variable_any retireCondition;
    u64 retireTarget = 0;
    std::function<void()> retireNotification;
};

// Full names of the renderer's threads whose host names were cut, with their host ids.
struct ThreadNames {
    std::mutex mutex;
    std::vector<std::pair<s32, std::string>> named;
};

} // namespace Gpu
