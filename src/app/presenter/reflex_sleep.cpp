/*
 * Paces the game's simulation step with the driver's low-latency sleep. ReflexSleep asks for the
 * pacer's timeline semaphore to be signalled with a fresh counter value, waits for that value,
 * then sets two latency markers on the swapchain. sleepMutex is held through the sleep and the
 * wait, pacingMutex only around the swapchain calls, and they are taken in that order.
 */
#include "app/presenter/reflex_sleep.h"

#include <fmt/format.h>
#include <mutex>

#include "app/presenter/frame_queue.h"
#include "app/presenter/pacer.h"

namespace Zeph::Presenter {

namespace {

// 100 ms. Running out of it gives VK_TIMEOUT, which ReflexSleep treats like other failures by
// turning Reflex off.
constexpr u64 kSemaphoreWaitNs = 100'000'000;

} // namespace

void ReflexSleep(Pacer* pacer, FatalGraphics fatal) {
    if (pacer == nullptr || !pacer->reflexActive.load()) {
        return;
    }
    std::unique_lock sleep_lock{pacer->sleepMutex};
    const s64 presented = static_cast<s64>(pacer->presentCount.load());
    if (presented == pacer->sleepPresentCount) {
        return; // nothing presented since the last sleep
    }
    // Keeps the swapchain in place during the driver call. reflexActive is tested again because
    // the first test ran without a lock.
    std::unique_lock pacing_lock{pacer->pacingMutex};
    if (pacer->swapchain == VK_NULL_HANDLE || !pacer->reflexActive.load() || pacer->vkLatencySleepNV == nullptr ||
        pacer->vkWaitSemaphores == nullptr) {
        return;
    }
    const u64 generation = pacer->swapchainGeneration;
    const u64 value = ++pacer->sleepCounter;
    const VkLatencySleepInfoNV info{VK_STRUCTURE_TYPE_LATENCY_SLEEP_INFO_NV, nullptr, pacer->latencySemaphore, value};
    const VkResult slept = pacer->vkLatencySleepNV(pacer->device, pacer->swapchain, &info);
    if (slept == VK_ERROR_DEVICE_LOST) {
        pacing_lock.unlock();
        sleep_lock.unlock();
        fatal("Vulkan device lost", fmt::format("vkLatencySleepNV failed: {}", static_cast<int>(slept)));
        return;
    }
    // Holds the count read before the sleep, so a present that arrives meanwhile still allows the
    // next sleep.
    pacer->sleepPresentCount = presented;
    // Released before the wait, which can last the full timeout, so that other users of
    // pacingMutex are not held up.
    pacing_lock.unlock();
    if (slept != VK_SUCCESS) {
        DisableReflex(pacer);
        return;
    }
    const VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &pacer->latencySemaphore,
                                   &value};
    const VkResult waited = pacer->vkWaitSemaphores(pacer->device, &wait, kSemaphoreWaitNs);
    if (waited == VK_ERROR_DEVICE_LOST) {
        sleep_lock.unlock();
        fatal("Vulkan device lost", fmt::format("vkWaitSemaphores (Reflex) failed: {}", static_cast<int>(waited)));
        return;
    }
    if (waited != VK_SUCCESS) {
        DisableReflex(pacer);
        return;
    }
    pacing_lock.lock();
    // The swapchain may have been replaced during the unlocked wait; a changed generation means no
    // markers for this step.
    if (pacer->swapchain != VK_NULL_HANDLE && pacer->reflexActive.load() && pacer->swapchainGeneration == generation &&
        pacer->vkSetLatencyMarkerNV != nullptr) {
        const u64 id = ++pacer->markerCounter;
        for (const VkLatencyMarkerNV marker : {VK_LATENCY_MARKER_SIMULATION_START_NV, VK_LATENCY_MARKER_INPUT_SAMPLE_NV}) {
            const VkSetLatencyMarkerInfoNV mark{VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV, nullptr, id, marker};
            pacer->vkSetLatencyMarkerNV(pacer->device, pacer->swapchain, &mark);
        }
        // Stored only after both markers carry this id.
        pacer->markedPresentId.store(id);
    }
}

Pacer* RunningPacer() {
    FrontState& front = Front();
    std::scoped_lock lock{front.presentationMutex};
    return front.pacer;
}

} // namespace Zeph::Presenter
