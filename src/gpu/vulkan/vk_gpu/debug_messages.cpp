/*
 * Receives debug-utils callbacks and turns them into capped log lines or into records of
 * device-address bindings. Driver messages are counted by their full text and validation messages
 * by their id, each table under its own mutex, since callbacks can arrive on several threads.
 * Address bindings go to BindingHistory, which stamps them with the frame last set and numbers
 * them by arrival, so that a reader can walk them later from a number it kept. The callbacks
 * return VK_FALSE, which lets the Vulkan call that triggered them go on.
 */
#include "gpu/vulkan/vk_gpu/debug_messages.h"

#include <fmt/format.h>
#include <string_view>
#include <unordered_map>

#include "host/call_stack.h"
#include "host/clock.h"
#include "host/thread.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"

namespace Gpu {

// Binding records keep this pointer, not a copy of the text, so it must point to text that
// outlives them, such as a string literal.
thread_local const char* CurrentVkOperation = nullptr;
AddressBindingHistory BindingHistory;

namespace {

struct DriverCounters {
    std::mutex mutex;
    std::unordered_map<std::string, u32> counts;
    // Lines written for all driver messages together, checked against kDriverLineLimit.
    u32 written = 0;
};
struct ValidationCounters {
    std::mutex mutex;
    std::unordered_map<s32, u32> counts;
};
// The static inside the function is built on first use, and C++ makes that safe when several
// threads arrive at once.
DriverCounters& Driver() {
    static DriverCounters counters;
    return counters;
}
ValidationCounters& Validation() {
    static ValidationCounters counters;
    return counters;
}

bool IsError(VkDebugUtilsMessageSeverityFlagBitsEXT severity) {
    return (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0;
}

// Kept out of line so that the frames skipped below are this one and the callback's own.
[[gnu::noinline]] std::string CallerText() {
    std::string text = Host::CurrentThreadDescription();
    void* frames[kCallerStackFrames];
    const std::size_t n = Host::CaptureReturnAddresses(frames, kCallerStackFrames, 2);
    for (std::size_t i = 0; i < n; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        const Host::ModuleOfAddress module = Host::FindModule(frames[i]);
        if (module.fileName.empty()) {
            text += fmt::format(" ?+{:#x}", address);
        } else {
            // An offset from the module's base stays the same wherever the module is loaded; an
            // address in no known module is printed whole after a question mark.
            text += fmt::format(" {}+{:#x}", module.fileName, address - module.base);
        }
    }
    return text;
}

} // namespace

u64 ThreadNumber(u32 thread_id) {
    u64 hash = 0xcbf29ce484222325ull;
    // Takes the low byte first by shifting, so the result does not depend on the host's byte
    // order. Two threads can share a number after the modulo, which is why records keep the full
    // id as well.
    for (int i = 0; i < 4; ++i) {
        hash ^= (thread_id >> (8 * i)) & 0xFF;
        hash *= 0x100000001b3ull;
    }
    return hash % 100000;
}

VKAPI_ATTR VkBool32 VKAPI_CALL OnDriverMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                               VkDebugUtilsMessageTypeFlagsEXT,
                                               const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const char* id = data != nullptr && data->pMessageIdName != nullptr ? data->pMessageIdName : "-";
    const char* message = data != nullptr && data->pMessage != nullptr ? data->pMessage : "";
    std::string key = fmt::format("{}: {}", id, message);
    DriverCounters& counters = Driver();
    std::lock_guard lock(counters.mutex);
    // Past the limit nothing is counted either. Since every new text writes at least one line, the
    // table holds at most 200 texts; 50 messages repeated four times also reach the limit.
    if (counters.written >= kDriverLineLimit) {
        return VK_FALSE;
    }
    const u32 count = ++counters.counts[key];
    if (count <= kMessageRepeats) {
        ++counters.written;
        Common::Log::WriteLine(fmt::format("Vulkan driver {}: {}", IsError(severity) ? "error" : "warning", key));
    }
    return VK_FALSE;
}

VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const s32 id = data != nullptr ? data->messageIdNumber : 0;
    const char* message = data != nullptr && data->pMessage != nullptr ? data->pMessage : "";
    ValidationCounters& counters = Validation();
    std::lock_guard lock(counters.mutex);
    // Messages with one id share a count even when their texts differ, so only the first four are
    // logged. There is no overall limit here.
    const u32 count = ++counters.counts[id];
    if (count <= kMessageRepeats) {
        Common::Log::WriteLine(fmt::format("VK {} #{} {}", IsError(severity) ? "ERROR" : "WARN", count, message));
    }
    return VK_FALSE;
}

VKAPI_ATTR VkBool32 VKAPI_CALL OnAddressBinding(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (data == nullptr) {
        return VK_FALSE;
    }
    // Extension data hangs off the pNext chain in any order, so the chain is searched by structure
    // type.
    for (auto* s = static_cast<const VkBaseInStructure*>(data->pNext); s != nullptr; s = s->pNext) {
        if (s->sType != VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT) {
            continue;
        }
        const auto& binding = *reinterpret_cast<const VkDeviceAddressBindingCallbackDataEXT*>(s);
        AddressBindingRecord record{};
        // The expensive part runs before the history's lock is taken.
        if (binding.size >= kCallerTextBindingSize) {
            // Only bindings of 8 MiB (0x800000 bytes) or more get a stack; for smaller ones the
            // caller text stays empty.
            record.caller = CallerText();
        }
        record.baseAddress = binding.baseAddress;
        record.size = binding.size;
        // Only the first object named by the message is kept; without one, handle and type stay
        // zero.
        if (data->objectCount > 0 && data->pObjects != nullptr) {
            record.objectHandle = data->pObjects[0].objectHandle;
            record.objectType = static_cast<u32>(data->pObjects[0].objectType);
        }
        record.flags = binding.flags;
        record.bind = binding.bindingType == VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT;
        record.operation = CurrentVkOperation != nullptr ? CurrentVkOperation : "-";
        record.threadId = static_cast<u32>(Host::CurrentThreadId());
        record.threadNumber = ThreadNumber(record.threadId);
        // Nanoseconds since the process time base, as milliseconds: 2500000 becomes 2.5.
        record.timeMs = static_cast<double>(Host::SteadyNanos() - Common::ProcessTimeBase()) / 1e6;
        BindingHistory.Append(std::move(record));
    }
    return VK_FALSE;
}

void AddressBindingHistory::Append(AddressBindingRecord record) {
    std::lock_guard lock(mutex_);
    // The frame is filled in here, under the lock that guards frame_, so whatever the caller put
    // there is overwritten.
    record.frame = frame_;
    records_.push_back(std::move(record));
    // Dropping the oldest record and raising first_ belong together: the record at index i has
    // number first_ + i. After 65537 appends, first_ is 1 and number 0 is gone.
    if (records_.size() > kCapacity) {
        records_.pop_front();
        ++first_;
    }
}

void AddressBindingHistory::SetCurrentFrame(u32 frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

u32 AddressBindingHistory::CurrentFrame() {
    std::lock_guard lock(mutex_);
    return frame_;
}

u64 AddressBindingHistory::End() {
    std::lock_guard lock(mutex_);
    return first_ + records_.size();
}

// Passing the returned number as the next from continues without repeats. Records already dropped
// are skipped. The visitor must not call this history, whose mutex is not recursive, and appends
// wait while it runs.
u64 AddressBindingHistory::Walk(u64 from, const std::function<void(u64, const AddressBindingRecord&)>& visit) {
    std::lock_guard lock(mutex_);
    const u64 end = first_ + records_.size();
    for (u64 n = std::max(from, first_); n < end; ++n) {
        visit(n, records_[n - first_]);
    }
    return end;
}

// Numbering starts again at zero, so numbers kept from before no longer fit.
void AddressBindingHistory::ResetForTest() {
    std::lock_guard lock(mutex_);
    records_.clear();
    first_ = 0;
    frame_ = 0;
}

void ResetMessageCountersForTest() {
    {
        // The inner scope releases the driver lock before the validation lock is taken, so the two
        // are never held together.
        std::lock_guard lock(Driver().mutex);
        Driver().counts.clear();
        Driver().written = 0;
    }
    std::lock_guard lock(Validation().mutex);
    Validation().counts.clear();
}

} // namespace Gpu
