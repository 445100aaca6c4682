#pragma once
// What the driver and the validation layer report through debug-utils messengers: log lines with
// caps, and the history of device-address bindings searched after a device loss.
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Gpu {

// The Vulkan queue operation the calling thread is performing, or null.
extern thread_local const char* CurrentVkOperation;

VKAPI_ATTR VkBool32 VKAPI_CALL OnDriverMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                               VkDebugUtilsMessageTypeFlagsEXT types,
                                               const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);
VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT types,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);
VKAPI_ATTR VkBool32 VKAPI_CALL OnAddressBinding(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT types,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

inline constexpr u32 kMessageRepeats = 4;
inline constexpr u32 kDriverLineLimit = 200;
inline constexpr u64 kCallerTextBindingSize = 0x800000;
inline constexpr u32 kCallerStackFrames = 40;

// Short number of a thread in diagnostics: FNV-1a of the id's four bytes, modulo 100000.
u64 ThreadNumber(u32 thread_id);

struct AddressBindingRecord {
    u64 baseAddress;
    u64 size;
    u64 objectHandle;
    u32 objectType;
    u32 flags;
    u32 frame;
    bool bind;
    const char* operation;
    u64 threadNumber;
    u32 threadId;
    double timeMs;
    std::string caller;
};

// Bindings in arrival order, each numbered by its arrival. Only the newest kCapacity stay, so a
// long session cannot grow it without bound; numbers are never reused.
class AddressBindingHistory {
public:
    static constexpr std::size_t kCapacity = 65536;

    void Append(AddressBindingRecord record);
    void SetCurrentFrame(u32 frame);
    u32 CurrentFrame();
    // Number the next record will get; also the count of all records ever appended.
    u64 End();
    // Calls `visit` under the lock for the kept records numbered `from` and later, in order.
    // Returns the number after the last one.
    u64 Walk(u64 from, const std::function<void(u64 number, const AddressBindingRecord&)>& visit);
    void ResetForTest();

private:
    std::mutex mutex_;
    std::deque<AddressBindingRecord> records_;
    u64 first_ = 0;
    u32 frame_ = 0;
};
extern AddressBindingHistory BindingHistory;

// Test support: forget the message counters.
void ResetMessageCountersForTest();

} // namespace Gpu
