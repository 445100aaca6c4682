// The renderer teardown: threads first, then persistence, compiled objects, fixed resources and
// the members. It copes with a set-up that stopped anywhere: every release checks its object.
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// Takes the renderer apart in dependency order: threads that could still touch its state stop
// first, then the device goes idle, and only then are Vulkan objects destroyed. Without a device
// it returns once the threads and the compile pool have stopped, as there is no device to destroy
// objects on. Vulkan's destroy calls ignore null handles, so a half-finished set-up takes the same
// path. A compiled shader can be held by both a future and the finished table, so the two are
// compared to release it once.
Renderer::Impl::~Impl() {
    // Stopping the threads.
    if (retire.retireThread.joinable()) {
        // Locking and unlocking the mutex between the stop request and the notify means the thread
        // cannot be between testing its condition and falling asleep when the notify arrives.
        retire.retireThread.request_stop();
        { std::lock_guard lock(retire.retireMutex); }
        retire.retireCondition.notify_all();
        // The thread's semaphore wait is limited to 50,000,000 ns, so the join waits for at most
        // one 50 ms wait and the callbacks that follow it.
        retire.retireThread.join();
    }
    std::function<void()> frameDone;
    {
        std::lock_guard lock(retirement.frameDoneMutex);
        // A callback that DeferRetirement stored and the retire thread did not run is taken out
        // under the lock but run after it is released, because a callback that defers again would
        // lock the same mutex. A moved-from function has an unspecified value, hence the explicit
        // null.
        frameDone = std::move(retirement.pendingFrame.frameDone);
        retirement.pendingFrame.frameDone = nullptr;
    }
    if (frameDone) {
        frameDone();
    }
    recorders.StopRecorderThreads();
    if (setupDone) {
        PublishCompileCounters(nullptr);
    }
    // Running compiles finish and queued ones are answered before anything they use goes.
    compilePool.Stop();
    const VkDevice device = queues.device;
    if (device == VK_NULL_HANDLE) {
        return;
    }
    // Objects used by submitted work must not be destroyed, so everything below depends on this
    // wait.
    vkDeviceWaitIdle(device);
    for (RecordingSeat& seat : recordingSeats) {
        for (VkCommandPool pool : seat.pools) {
            vkDestroyCommandPool(device, pool, nullptr);
        }
    }

    // Detaching from the shader cache, and what must persist: also after a set-up that stopped
    // once its hooks were in or its build had stored shaders.
    if (ShaderCacheLink* cache = inputs.shaderCache; cache != nullptr) {
        // The cache belongs to someone else and is not destroyed here, so a hook left in it could
        // be called after this object is gone.
        cache->SetPrewarmHook(nullptr);
        cache->SetReadAheadDoneHook(nullptr);
        cache->SetWriteDoneHook(nullptr);
    }
    if (pipelineCaps.path != ShaderPath::Objects) {
        SavePipelineCache();
    }
    if (inputs.shaderCache != nullptr) {
        inputs.shaderCache->FlushAtExit();
    }
    if (inputs.pipelines != nullptr) {
        inputs.pipelines->ReportRecipes();
    }

    // Outstanding compiles and compiled objects.
    for (auto& [key, future] : shaders.pendingPipelines) {
        // Only waits: the result is not read here, unlike the shader futures below, whose results
        // may need releasing.
        future.wait();
    }
    shaders.pendingPipelines.clear();
    for (auto& [key, future] : pipelineTables.inFlight) {
        future.wait();
    }
    pipelineTables.inFlight.clear();
    for (auto& [key, pair] : pipelineTables.pipelines) {
        vkDestroyPipeline(device, pair.pipeline, nullptr);
        vkDestroyPipeline(device, pair.variant, nullptr);
    }
    for (auto* parts : {&pipelineTables.preRasterParts, &pipelineTables.fragmentShaderParts,
                        &pipelineTables.fragmentOutputParts, &pipelineTables.probePipelines}) {
        for (auto& [key, part] : *parts) {
            vkDestroyPipeline(device, part, nullptr);
        }
    }
    for (auto& [mask, ref] : pipelineTables.rectListShaders) {
        // The entry is rebuilt in the form DestroyCompiled takes, so the same routine releases
        // these shaders too.
        DestroyCompiled({mask, ref.shader, ref.module, ref.part});
    }
    for (auto& [key, future] : shaders.pendingShaders) {
        const CompiledShader& result = future.get();
        auto kept = shaders.compiledShaders.find(key);
        // If the table holds the same three handles under this key, the loop below destroys them,
        // and doing it here as well would destroy them twice. With no entry, or one with other
        // handles, this result has no other release and goes now.
        const bool same = kept != shaders.compiledShaders.end() && kept->second.object == result.object &&
                          kept->second.module == result.module && kept->second.pipeline == result.pipeline;
        if (!same) {
            DestroyCompiled(result);
        }
    }
    for (auto& [key, compiled] : shaders.compiledShaders) {
        DestroyCompiled(compiled);
    }
    DestroyCompiled(clearVertexShader);
    for (VkPipeline part : vertexInputParts) {
        vkDestroyPipeline(device, part, nullptr);
    }

    // Fixed resources. The render-target and texture tables arrive with the texture side.
    for (Tex& tex : dummyTextures) {
        DestroyTex(tex);
    }
    dummyTextures.clear();
    vkDestroyPipelineLayout(device, tilingPipelineLayout, nullptr);
    vkDestroyDescriptorSetLayout(device, tilingSetLayout, nullptr);
    vkDestroySampler(device, defaultSampler, nullptr);
    // Destroying a descriptor pool also frees the sets allocated from it, so none are freed one by
    // one.
    vkDestroyDescriptorPool(device, bindlessPool, nullptr);
    vkDestroyDescriptorSetLayout(device, bindlessLayout, nullptr);
    for (std::vector<Buffer>* list : {&staging.stagingBlocks, &staging.stagingDeviceBlocks, &temp.tempBlocks}) {
        for (Buffer& b : *list) {
            buffers.DestroyBuffer(b);
        }
        list->clear();
    }
    for (FrameSlotObjects& slot : slots) {
        buffers.DestroyBuffer(slot.drawTableStaging);
        buffers.DestroyBuffer(slot.drawTable);
        vkDestroyFence(device, slot.fence, nullptr);
        for (VkSemaphore s : slot.semaphores) {
            vkDestroySemaphore(device, s, nullptr);
        }
    }
    // The retire thread waits on this semaphore, so it can only go after the join at the top.
    vkDestroySemaphore(device, retire.timelineSemaphore, nullptr);
    vkDestroyCommandPool(device, copyPool, nullptr);
    buffers.DestroyBuffer(boomCaptures);
    if (mirror.mirrorBuffer != VK_NULL_HANDLE) {
        // The buffer goes before the memory chunks, so it never outlives memory it could be bound
        // to.
        vkDestroyBuffer(device, mirror.mirrorBuffer, nullptr);
    }
    for (VkDeviceMemory chunk : mirror.mirrorChunks) {
        vkFreeMemory(device, chunk, nullptr);
    }
    mirror.mirrorChunks.clear();
    vkDestroyDescriptorPool(device, drawTablePool, nullptr);
    vkDestroyDescriptorSetLayout(device, drawTableLayout, nullptr);
    vkDestroyPipelineCache(device, pipelineCache, nullptr);
    vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    vkDestroyQueryPool(device, timestampPool, nullptr);
    vkDestroyQueryPool(device, frameTimestampPool, nullptr);
    for (VkQueryPool pool : occlusion.occlusionPools) {
        vkDestroyQueryPool(device, pool, nullptr);
    }
    buffers.DestroyBuffer(conditionBuffer);
    // Freeing the command pool frees the command buffers allocated from it.
    vkDestroyCommandPool(device, renderPool, nullptr);
}

} // namespace Gpu
