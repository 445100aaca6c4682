// A Vulkan layer for the runs that lose their device: enabled for a test's child process through
// the loader's layer variables, it passes every call on, except the one named in
// LOST_DEVICE_CALL, which it answers with VK_ERROR_DEVICE_LOST from the moment the file named in
// LOST_DEVICE_TRIGGER exists. The first time the named call is made at all, it creates
// "<trigger>.called", so that a test arms the loss only once the program is on that path.
//
// Calls it can fail: vkGetFenceStatus (the renderer's poll of its frame), vkQueuePresentKHR (the
// presentation thread's present), vkWaitForPresentKHR (the display-timing thread's poll). For the
// last on a driver without present waits (the software one of the tests), the layer offers
// VK_KHR_present_id and VK_KHR_present_wait itself: a present counts as done once it was queued.
// In that run fence waits also last until their fences signal (10 s at least): the presenter
// hands the display-timing thread only frames whose GPU work it saw end in their interval, which
// the software driver on a loaded machine may never do, and so its first frame goes there.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

namespace {

// Next-in-chain entry points for one instance. CreateInstance fills them after the driver side
// succeeded; a default-constructed value with null pointers is what Instance() returns for an
// unknown key.
struct InstanceCalls {
    PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties enumerateDeviceExtensions = nullptr;
    PFN_vkGetPhysicalDeviceFeatures2 getFeatures2 = nullptr;
};

// Next-in-chain entry points for one device, filled in by CreateDevice. waitForPresent doubles as
// a flag: QueuePresent and WaitForPresent read null as "the driver has no present waits" and
// switch to the bookkeeping in g_presented.
struct DeviceCalls {
    PFN_vkGetDeviceProcAddr getDeviceProcAddr = nullptr;
    PFN_vkDestroyDevice destroyDevice = nullptr;
    PFN_vkGetFenceStatus getFenceStatus = nullptr;
    PFN_vkQueuePresentKHR queuePresent = nullptr;
    PFN_vkWaitForPresentKHR waitForPresent = nullptr; // null: the layer stands in for it
    PFN_vkWaitForFences waitForFences = nullptr;
};

// Guards the three maps below. It is not recursive, and Instance() and Device() take it
// themselves, so neither may be called while it is held.
std::mutex g_mutex;
// Keyed by the loader's dispatch key, which an instance shares with its physical devices and a
// device with its queues.
std::unordered_map<void*, InstanceCalls> g_instances;
std::unordered_map<void*, DeviceCalls> g_devices;
// The newest present id queued per swapchain, while the layer stands in for present waits.
std::unordered_map<VkSwapchainKHR, uint64_t> g_presented;

// Reads the first pointer-sized word of a dispatchable handle, where the loader keeps its dispatch
// pointer. That holds for instances, physical devices, devices and queues. Fences and swapchains
// are non-dispatchable and must never be passed here.
void* Key(const void* handle) { return *static_cast<void* const*>(handle); }

// Returns a copy, so the lock is released before the caller goes down the chain; a slow driver
// call then blocks no other thread's lookup.
InstanceCalls Instance(const void* handle) {
    std::scoped_lock lock{g_mutex};
    const auto it = g_instances.find(Key(handle));
    return it != g_instances.end() ? it->second : InstanceCalls{};
}

// Takes a device or one of its queues, as both lead to the same key. The copy stays usable after
// the map entry is erased, which DestroyDevice depends on.
DeviceCalls Device(const void* handle) {
    std::scoped_lock lock{g_mutex};
    const auto it = g_devices.find(Key(handle));
    return it != g_devices.end() ? it->second : DeviceCalls{};
}

// Turns an unset variable into an empty string, so that strcmp and the std::string constructor
// never receive null.
const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool Chosen(const char* name) { return std::strcmp(Env("LOST_DEVICE_CALL"), name) == 0; }

// Present waits are offered by the layer only for the run that loses the device there.
bool StandsInForPresentWait() { return Chosen("vkWaitForPresentKHR"); }

constexpr const char* kStandInExtensions[] = {VK_KHR_PRESENT_ID_EXTENSION_NAME, VK_KHR_PRESENT_WAIT_EXTENSION_NAME};

// Compares the text, not the pointers: the names come from the program's own array in
// CreateDevice.
bool IsStandInExtension(const char* name) {
    return std::any_of(std::begin(kStandInExtensions), std::end(kStandInExtensions),
                       [name](const char* e) { return std::strcmp(e, name) == 0; });
}

// Whether the chosen call fails now; notes its first call.
bool Lost() {
    // Both flags are shared by the whole process, not kept per call name. That works because only
    // the chosen call gets here: GetFenceStatus and WaitForPresent are handed out only when
    // chosen, and QueuePresent checks Chosen before asking.
    static std::atomic<bool> called{false};
    static std::atomic<bool> lost{false};
    const std::string trigger = Env("LOST_DEVICE_TRIGGER");
    if (trigger.empty()) {
        return false;
    }
    // The atomic exchange lets exactly one thread create the file, even if several make their
    // first call together. This comes before the trigger is looked at, so the first call is noted
    // whether or not the loss is already armed.
    if (!called.exchange(true)) {
        const int fd = ::open((trigger + ".called").c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // The loss latches: once the trigger was seen, the file is no longer checked, and deleting it
    // does not bring the device back.
    if (!lost.load() && ::access(trigger.c_str(), F_OK) == 0) {
        lost.store(true);
    }
    return lost.load();
}

// Unlinks the structures of `types` from a create or present chain, handing back what puts them
// back: the program's own structures are left as they came.
struct Unlinked {
    VkBaseOutStructure* before;
    VkBaseOutStructure* taken;
};

// Works on the program's own chain in place, through a const_cast, so each call needs a matching
// Relink with the result once the call down the chain has returned. The head itself is never
// removed, only what follows it.
std::vector<Unlinked> Unlink(const void* head, std::initializer_list<VkStructureType> types) {
    std::vector<Unlinked> taken;
    auto* prev = static_cast<VkBaseOutStructure*>(const_cast<void*>(head));
    while (prev->pNext != nullptr) {
        VkBaseOutStructure* next = prev->pNext;
        if (std::find(types.begin(), types.end(), next->sType) != types.end()) {
            taken.push_back({prev, next});
            // prev stays where it is after a removal, so neighbours that both match are caught.
            // The taken structure keeps its own pNext, which Relink needs to restore the chain.
            prev->pNext = next->pNext;
        } else {
            prev = next;
        }
    }
    return taken;
}

// Must run in reverse. With head -> A -> B -> C and both A and B taken, the records are {head, A}
// and {head, B}. Backwards, head points to B and then to A, and A still points to B. Forwards,
// head would end at B and A would be dropped from the chain.
void Relink(const std::vector<Unlinked>& taken) {
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        it->before->pNext = it->taken;
    }
}

// Asks Lost() without checking the name, because OwnDeviceCall gives out this function only in the
// run that chose it.
VKAPI_ATTR VkResult VKAPI_CALL GetFenceStatus(VkDevice device, VkFence fence) {
    return Lost() ? VK_ERROR_DEVICE_LOST : Device(device).getFenceStatus(device, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL QueuePresent(VkQueue queue, const VkPresentInfoKHR* info) {
    // This function is also installed when vkWaitForPresentKHR is the chosen call. Testing the
    // name first keeps a present from then creating the ".called" file or failing in place of the
    // wait.
    if (Chosen("vkQueuePresentKHR") && Lost()) {
        return VK_ERROR_DEVICE_LOST;
    }
    const DeviceCalls calls = Device(queue);
    if (calls.waitForPresent != nullptr) {
        return calls.queuePresent(queue, info);
    }
    const auto* ids = static_cast<const VkPresentIdKHR*>(info->pNext);
    while (ids != nullptr && ids->sType != VK_STRUCTURE_TYPE_PRESENT_ID_KHR) {
        ids = static_cast<const VkPresentIdKHR*>(ids->pNext);
    }
    // Without an id structure the copy has a null pPresentIds, and nothing is recorded below. With
    // one, the copy still points to the program's array of ids.
    const VkPresentIdKHR copy = ids != nullptr ? *ids : VkPresentIdKHR{};
    // The driver did not offer these extensions, so it must not see the id structure. It is put
    // back right after the call, whatever the result.
    const std::vector<Unlinked> taken = Unlink(info, {VK_STRUCTURE_TYPE_PRESENT_ID_KHR});
    const VkResult result = calls.queuePresent(queue, info);
    Relink(taken);
    // VK_SUBOPTIMAL_KHR still means the image was queued, so it counts as a present; after an
    // error no id is recorded, and waits for it keep timing out.
    if ((result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) && copy.pPresentIds != nullptr) {
        std::scoped_lock lock{g_mutex};
        for (uint32_t i = 0; i < copy.swapchainCount && i < info->swapchainCount; ++i) {
            uint64_t& newest = g_presented[info->pSwapchains[i]];
            // Keeps the highest id, so a present with id 0, which stands for no id, changes
            // nothing: after 5 and then 0, a wait for 5 succeeds and one for 6 times out.
            newest = std::max(newest, copy.pPresentIds[i]);
        }
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL WaitForPresent(VkDevice device, VkSwapchainKHR swapchain, uint64_t id,
                                              uint64_t timeout) {
    if (Lost()) {
        return VK_ERROR_DEVICE_LOST;
    }
    if (const DeviceCalls calls = Device(device); calls.waitForPresent != nullptr) {
        return calls.waitForPresent(device, swapchain, id, timeout);
    }
    std::scoped_lock lock{g_mutex};
    // Answers at once and does not use up the timeout. A swapchain without a recorded present gets
    // an entry of 0 here, so any id from 1 upwards yields VK_TIMEOUT.
    return g_presented[swapchain] >= id ? VK_SUCCESS : VK_TIMEOUT;
}

VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                                             uint64_t timeout) {
    constexpr uint64_t kAtLeastNs = 10'000'000'000;
    // Raises short timeouts only: a poll with 0 becomes a wait of up to 10 s, while UINT64_MAX
    // passes unchanged. The wait still ends as soon as the fences signal.
    return Device(device).waitForFences(device, count, fences, all, std::max(timeout, kAtLeastNs));
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateDeviceExtensions(VkPhysicalDevice physical, const char* layer, uint32_t* count,
                                                         VkExtensionProperties* properties) {
    const InstanceCalls calls = Instance(physical);
    // A query that names a layer asks for that layer's extensions, not the device's, so nothing is
    // added to it.
    if (layer != nullptr || !StandsInForPresentWait()) {
        return calls.enumerateDeviceExtensions(physical, layer, count, properties);
    }
    // The full driver list is always fetched, even when the program only asks for the count, since
    // the count depends on which of the two names are missing.
    uint32_t n = 0;
    VkResult result = calls.enumerateDeviceExtensions(physical, nullptr, &n, nullptr);
    if (result != VK_SUCCESS) {
        return result;
    }
    std::vector<VkExtensionProperties> all(n);
    result = calls.enumerateDeviceExtensions(physical, nullptr, &n, all.data());
    if (result != VK_SUCCESS) {
        return result;
    }
    // The second call writes back how many entries it filled, which may be fewer than the first
    // reported; the surplus blank ones are cut off.
    all.resize(n);
    for (const char* name : kStandInExtensions) {
        if (std::none_of(all.begin(), all.end(),
                         [name](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; })) {
            VkExtensionProperties added{};
            // The structure was zeroed, so copying at most one character less than the array holds
            // leaves the name terminated.
            std::strncpy(added.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
            added.specVersion = 1;
            all.push_back(added);
        }
    }
    if (properties == nullptr) {
        *count = static_cast<uint32_t>(all.size());
        return VK_SUCCESS;
    }
    const uint32_t copied = std::min<uint32_t>(*count, static_cast<uint32_t>(all.size()));
    std::copy_n(all.begin(), copied, properties);
    *count = copied;
    return copied < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL GetFeatures2(VkPhysicalDevice physical, VkPhysicalDeviceFeatures2* features) {
    // The driver goes first, so that whatever it writes into the two feature structures is then
    // overwritten with VK_TRUE.
    Instance(physical).getFeatures2(physical, features);
    if (!StandsInForPresentWait()) {
        return;
    }
    for (auto* p = static_cast<VkBaseOutStructure*>(features->pNext); p != nullptr; p = p->pNext) {
        if (p->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR) {
            reinterpret_cast<VkPhysicalDevicePresentIdFeaturesKHR*>(p)->presentId = VK_TRUE;
        } else if (p->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR) {
            reinterpret_cast<VkPhysicalDevicePresentWaitFeaturesKHR*>(p)->presentWait = VK_TRUE;
        }
    }
}

// Finds the loader's link structure in a create chain. The loader may add several structures of
// the same sType, told apart by `function`, so both are checked. The const is cast away because
// the caller moves the link on in place.
template <typename Link, typename Info>
Link* LinkInfo(const Info* info, VkStructureType type) {
    for (auto* p = static_cast<const VkBaseInStructure*>(info->pNext); p != nullptr; p = p->pNext) {
        if (p->sType == type && reinterpret_cast<const Link*>(p)->function == VK_LAYER_LINK_INFO) {
            return const_cast<Link*>(reinterpret_cast<const Link*>(p));
        }
    }
    return nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
    auto* link = LinkInfo<VkLayerInstanceCreateInfo>(info, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // The next layer reads this same structure, so it has to point to that layer's link before the
    // call goes down. The layer's own next pointer must be read before this step, as above.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto create = reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkResult result = create(info, allocator, instance);
    if (result == VK_SUCCESS) {
        InstanceCalls calls;
        calls.getInstanceProcAddr = next;
        calls.enumerateDeviceExtensions = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
            next(*instance, "vkEnumerateDeviceExtensionProperties"));
        calls.getFeatures2 =
            reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(next(*instance, "vkGetPhysicalDeviceFeatures2"));
        std::scoped_lock lock{g_mutex};
        g_instances[Key(*instance)] = calls;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    auto* link = LinkInfo<VkLayerDeviceCreateInfo>(info, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr nextInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr nextDevice = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto create = reinterpret_cast<PFN_vkCreateDevice>(nextInstance(VK_NULL_HANDLE, "vkCreateDevice"));

    // What the layer stands in for never reaches the driver.
    bool driverWaits = false;
    {
        uint32_t n = 0;
        const InstanceCalls calls = Instance(physical);
        calls.enumerateDeviceExtensions(physical, nullptr, &n, nullptr);
        std::vector<VkExtensionProperties> all(n);
        calls.enumerateDeviceExtensions(physical, nullptr, &n, all.data());
        // Searches only the n entries that the second call reported as filled.
        driverWaits = std::any_of(all.begin(), all.begin() + n, [](const VkExtensionProperties& e) {
            return std::strcmp(e.extensionName, VK_KHR_PRESENT_WAIT_EXTENSION_NAME) == 0;
        });
    }
    // A shallow copy, which can carry a different extension list without touching the program's
    // array. The `extensions` vector it points into has to live until create returns.
    VkDeviceCreateInfo passed = *info;
    std::vector<const char*> extensions;
    std::vector<Unlinked> taken;
    if (!driverWaits) {
        for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
            if (!IsStandInExtension(info->ppEnabledExtensionNames[i])) {
                extensions.push_back(info->ppEnabledExtensionNames[i]);
            }
        }
        passed.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        passed.ppEnabledExtensionNames = extensions.data();
        taken = Unlink(info, {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR,
                              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR});
        // Needed because the copy was made before unlinking: if the first structure in the chain
        // was one of those taken, passed.pNext would still lead to it.
        passed.pNext = info->pNext;
    }
    const VkResult result = create(physical, &passed, allocator, device);
    Relink(taken);
    if (result == VK_SUCCESS) {
        DeviceCalls calls;
        calls.getDeviceProcAddr = nextDevice;
        calls.destroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(nextDevice(*device, "vkDestroyDevice"));
        calls.getFenceStatus = reinterpret_cast<PFN_vkGetFenceStatus>(nextDevice(*device, "vkGetFenceStatus"));
        calls.queuePresent = reinterpret_cast<PFN_vkQueuePresentKHR>(nextDevice(*device, "vkQueuePresentKHR"));
        calls.waitForFences = reinterpret_cast<PFN_vkWaitForFences>(nextDevice(*device, "vkWaitForFences"));
        // Left null otherwise, which is what makes QueuePresent and WaitForPresent use the layer's
        // own record.
        if (driverWaits) {
            calls.waitForPresent =
                reinterpret_cast<PFN_vkWaitForPresentKHR>(nextDevice(*device, "vkWaitForPresentKHR"));
        }
        std::scoped_lock lock{g_mutex};
        g_devices[Key(*device)] = calls;
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
    // The entry points and the key are both read from the handle while it is still valid. Erasing
    // before the destroy also means that a new device given the same key cannot have its entry
    // removed by this call.
    const DeviceCalls calls = Device(device);
    {
        std::scoped_lock lock{g_mutex};
        g_devices.erase(Key(device));
    }
    calls.destroyDevice(device, allocator);
}

// Declared ahead because OwnDeviceCall hands out its address, while its body in turn calls
// OwnDeviceCall.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name);

// The calls this layer answers itself on a device; null for every other one.
PFN_vkVoidFunction OwnDeviceCall(const char* name) {
    const auto is = [name](const char* call) { return std::strcmp(name, call) == 0; };
    if (is("vkGetDeviceProcAddr")) {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceProcAddr);
    }
    if (is("vkDestroyDevice")) {
        return reinterpret_cast<PFN_vkVoidFunction>(&DestroyDevice);
    }
    // Calls not concerned in this run return null here and are resolved further down the chain, so
    // they bypass the layer entirely.
    if (is("vkGetFenceStatus") && Chosen(name)) {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetFenceStatus);
    }
    // Needed in two runs: to fail the present itself, or to record present ids for WaitForPresent.
    if (is("vkQueuePresentKHR") && (Chosen(name) || StandsInForPresentWait())) {
        return reinterpret_cast<PFN_vkVoidFunction>(&QueuePresent);
    }
    if (is("vkWaitForPresentKHR") && Chosen(name)) {
        return reinterpret_cast<PFN_vkVoidFunction>(&WaitForPresent);
    }
    if (is("vkWaitForFences") && StandsInForPresentWait()) {
        return reinterpret_cast<PFN_vkVoidFunction>(&WaitForFences);
    }
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
    if (const PFN_vkVoidFunction own = OwnDeviceCall(name)) {
        return own;
    }
    const DeviceCalls calls = Device(device);
    return calls.getDeviceProcAddr != nullptr ? calls.getDeviceProcAddr(device, name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* name) {
    const auto is = [name](const char* call) { return std::strcmp(name, call) == 0; };
    if (is("vkGetInstanceProcAddr")) {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetInstanceProcAddr);
    }
    if (is("vkCreateInstance")) {
        return reinterpret_cast<PFN_vkVoidFunction>(&CreateInstance);
    }
    if (is("vkCreateDevice")) {
        return reinterpret_cast<PFN_vkVoidFunction>(&CreateDevice);
    }
    if (is("vkEnumerateDeviceExtensionProperties")) {
        return reinterpret_cast<PFN_vkVoidFunction>(&EnumerateDeviceExtensions);
    }
    // The core name and the older KHR alias take the same arguments, so one function serves both.
    if (is("vkGetPhysicalDeviceFeatures2") || is("vkGetPhysicalDeviceFeatures2KHR")) {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetFeatures2);
    }
    // Programs may also resolve device functions through the instance; without this lookup, those
    // pointers would go past the layer.
    if (const PFN_vkVoidFunction own = OwnDeviceCall(name)) {
        return own;
    }
    // Without an instance there is no dispatch key to read, so only the layer's own functions can
    // be returned.
    if (instance == VK_NULL_HANDLE) {
        return nullptr;
    }
    const InstanceCalls calls = Instance(instance);
    return calls.getInstanceProcAddr != nullptr ? calls.getInstanceProcAddr(instance, name) : nullptr;
}

} // namespace

// Entry point the loader looks up by its plain name, hence extern "C". It hands over the two
// lookup functions through which all the other calls are found.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version) {
    if (version == nullptr || version->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Settles on the lower of the loader's version and 2, so an offer of 5 becomes 2.
    version->loaderLayerInterfaceVersion = std::min<uint32_t>(version->loaderLayerInterfaceVersion, 2);
    version->pfnGetInstanceProcAddr = &GetInstanceProcAddr;
    version->pfnGetDeviceProcAddr = &GetDeviceProcAddr;
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
