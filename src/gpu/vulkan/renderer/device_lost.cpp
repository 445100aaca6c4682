// The device-lost report: made once per process at the first VK_ERROR_DEVICE_LOST, with the
// driver's fault record, the bindings around each faulting address, the queues' last checkpoints
// and the names of the resources behind the handles; then the fatal graphics error.
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "diagnostics/debug_report.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/vk_gpu/debug_messages.h"
#include "host/clock.h"
#include "host/thread.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"

namespace Gpu {

namespace {
// The limit applies per faulting address, since the counter starts again at zero for each one.
// Overlaps past the 24th print nothing, but the walk goes on so that the nearest neighbours and
// the total are still found.
constexpr size_t kOverlapLines = 24;
constexpr const char* kPrefix = "TEMP fault: ";

// Turns a Vulkan handle into the plain number that the binding records carry, so both can be
// compared and printed. The cast relies on handles being pointer types, as they are on 64-bit
// targets.
template <typename T>
u64 Handle(T h) {
    return reinterpret_cast<u64>(h);
}
} // namespace

// Looks through the live resources first and through the log of freed buffers last, and returns at
// the first match. The order matters because a driver may give a freed handle's value to a new
// object: the live owner must win over the old entry. Zero and an unknown handle get the same
// answer.
std::string Renderer::Impl::DescribeHandle(u64 handle) {
    if (handle == 0) {
        return "(no live resource)";
    }
    if (Handle(mirror.mirrorBuffer) == handle) {
        return "mirror";
    }
    for (VkDeviceMemory chunk : mirror.mirrorChunks) {
        if (Handle(chunk) == handle) {
            return "mirror chunk";
        }
    }
    // A binding record may name either the buffer or the memory behind it, so both handles count
    // as a match.
    auto matches = [&](const Buffer& b) { return Handle(b.buffer) == handle || Handle(b.memory) == handle; };
    // The frame path's own buffers (read-back, scratch, probes, the blocks of the frame in flight)
    // live in its frame record, out of this layer's sight; the buffer log names them as they were
    // made.
    const std::pair<const char*, const Buffer*> named[] = {
        {"tables_host", &slots[0].drawTableStaging},
        {"tables", &slots[0].drawTable},
        {"flight tables_host", &slots[1].drawTableStaging},
        {"flight tables", &slots[1].drawTable},
    };
    for (const auto& [label, buffer] : named) {
        if (matches(*buffer)) {
            return fmt::format("{} size {:#x}", label, buffer->size);
        }
    }
    const std::pair<const char*, const std::vector<Buffer>*> lists[] = {{"temp", &temp.tempBlocks},
                                                                       {"stage", &staging.stagingBlocks}};
    for (const auto& [label, list] : lists) {
        for (const Buffer& b : *list) {
            if (matches(b)) {
                return fmt::format("{} size {:#x}", label, b.size);
            }
        }
    }
    auto owns = [&](const Tex& tex) { return Handle(tex.image) == handle || Handle(tex.memory) == handle; };
    for (const Tex& tex : dummyTextures) {
        if (owns(tex)) {
            return "dummy";
        }
    }
    // Read without their locks: the process is ending, and a holder of them may be the one that
    // saw the loss.
    for (const auto& [key, target] : textureState.targets) {
        if (owns(target.image)) {
            return fmt::format("target {:#x} {}x{} format {} samples {} usage {:#x}", target.address, target.width,
                               target.height, static_cast<s32>(target.format), target.samples, target.image.usage);
        }
    }
    if (const GuestTextures* textures = textureState.guestTextures) {
        for (const auto& [hash, t] : textures->guestTextures) {
            if (owns(t.tex)) {
                return fmt::format("texture {:#x} {}x{}x{} format {} tile {} storage {}", t.address, t.width,
                                   t.height, t.depth, static_cast<s32>(t.format), t.tileIndex, t.storageCapable);
            }
        }
    }
    // CheckDeviceLost calls this while it holds issueMutex, which fixes the lock order as
    // issueMutex first, then bufferLogMutex. Code that holds bufferLogMutex must not wait for
    // issueMutex.
    std::lock_guard lock(buffers.bufferLogMutex);
    // Newest entry first: when a handle value was used by several freed buffers, the latest of
    // them is reported.
    for (auto it = buffers.bufferLog.rbegin(); it != buffers.bufferLog.rend(); ++it) {
        if (it->handle == handle) {
            return fmt::format("freed buffer '{}' size {:#x}, made at frame {} slot {}, freed at frame {} (frame in "
                               "flight busy {})",
                               it->name, it->size, it->madeFrame, it->slot, it->freedFrame, it->busy != 0);
        }
    }
    return "(no live resource)";
}

// Takes the result of a Vulkan operation and does nothing unless it is the device loss. The first
// caller to see the loss writes the report; a later caller returns at once, possibly while the
// report is still being written.
void Renderer::Impl::CheckDeviceLost(const char* operation, VkResult result) {
    // The result is tested before the exchange, so an ordinary result cannot use up the one
    // report.
    if (result != VK_ERROR_DEVICE_LOST || deviceLostReported.exchange(true)) {
        return;
    }
    // A second copy of the lines, kept so that logging and the closing hooks can run after
    // issueMutex is released.
    std::vector<std::string> report;
    {
        std::lock_guard issuesLock(reports.issueMutex);
        // Pushes into reports.issues directly because issueMutex is already held here;
        // Reports::NoteInfo takes that same mutex itself.
        auto emit = [&](std::string line) {
            line.insert(0, kPrefix);
            reports.issues.push_back(line);
            report.push_back(std::move(line));
        };
        emit(fmt::format("{}: device lost at frame {}, mirror at {:#x}", operation, frame.frameNumber,
                         mirror.mirrorAddress));
        if (vk.vkGetDeviceFaultInfoEXT != nullptr) {
            VkDeviceFaultCountsEXT counts{VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
            // With a null info pointer the call only fills in the counts, which size the two
            // arrays for the second call.
            vk.vkGetDeviceFaultInfoEXT(queues.device, &counts, nullptr);
            // Kept apart from counts, because counts is handed to the driver again below and may
            // come back changed.
            const u32 addressCount = counts.addressInfoCount;
            const u32 vendorCount = counts.vendorInfoCount;
            std::vector<VkDeviceFaultAddressInfoEXT> addresses(addressCount);
            std::vector<VkDeviceFaultVendorInfoEXT> vendors(vendorCount);
            VkDeviceFaultInfoEXT info{VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
            info.pAddressInfos = addresses.data();
            info.pVendorInfos = vendors.data();
            // A size of zero asks for no vendor binary, so no buffer has to be supplied for one.
            counts.vendorBinarySize = 0;
            const VkResult r = vk.vkGetDeviceFaultInfoEXT(queues.device, &counts, &info);
            // Guarantees a terminator inside the array before the text is formatted as a C string.
            info.description[VK_MAX_DESCRIPTION_SIZE - 1] = '\0';
            emit(fmt::format("fault info result {} '{}', {} addresses, {} vendor", static_cast<s32>(r),
                             info.description, addressCount, vendorCount));
            // Nanoseconds since the process time base. The binding lines divide it by 1e6 to
            // compare it with timeMs: 5,000,000,000 becomes 5000.0 ms, and a record at 4990.0 is
            // shown as 10.0 ms before this.
            const u64 now = static_cast<u64>(Host::SteadyNanos() - Common::ProcessTimeBase());
            for (const VkDeviceFaultAddressInfoEXT& a : addresses) {
                std::string suffix;
                const u64 reported = a.reportedAddress;
                // The first test keeps the subtraction from wrapping below zero, and comparing the
                // difference with the size avoids an overflow in address plus size.
                if (reported >= mirror.mirrorAddress && reported - mirror.mirrorAddress < mirror.mirrorSize) {
                    const u64 offset = reported - mirror.mirrorAddress;
                    // Read without the residency lock: a writer may hold it while noting an issue, and
                    // after the loss no bind reaches the device anyway.
                    const u64 page = mirror.mirrorPageSize != 0 ? offset / mirror.mirrorPageSize : 0;
                    // One bit per page in 64-bit words: page 130 is bit 2 of word 2. A page past
                    // the end of the vector counts as not bound.
                    const bool bound = page / 64 < mirror.residentPages.size() &&
                                       ((mirror.residentPages[page / 64] >> (page % 64)) & 1) != 0;
                    suffix = fmt::format(" = guest {:#x}, page bound {}", offset, bound ? 1 : 0);
                }
                emit(fmt::format("address type {} {:#x} precision {:#x}{}", static_cast<u32>(a.addressType), reported,
                                 a.addressPrecision, suffix));
                // The driver reports an address only to within a power-of-two precision, so the
                // fault is treated as the aligned range around it. Address 0x12345678 with
                // precision 0x1000 gives [0x12345000, 0x12346000). Zero becomes 1, since the mask
                // below needs a real power of two.
                const u64 precision = a.addressPrecision == 0 ? 1 : a.addressPrecision;
                const u64 start = reported & ~(precision - 1);
                const u64 end = start + precision;
                size_t overlapping = 0;
                std::optional<std::pair<u64, AddressBindingRecord>> below, above;
                // One walk over the history does two jobs: it prints the records that overlap the
                // fault range and remembers the closest bind on either side. Its return value is
                // printed below as the number of bindings recorded.
                const u64 total = BindingHistory.Walk(0, [&](u64 number, const AddressBindingRecord& b) {
                    const u64 bEnd = b.baseAddress + b.size;
                    // Both ranges are half open, so a binding that ends exactly at start does not
                    // overlap; it is a candidate for the nearest one below.
                    if (b.baseAddress < end && bEnd > start) {
                        if (overlapping++ < kOverlapLines) {
                            const double ago = static_cast<double>(now) / 1e6 - b.timeMs;
                            emit(fmt::format("binding over it: #{} {} at frame {} type {} flags {:#x} [{:#x}, {:#x}) "
                                             "handle {:#x}, thread {} tid {} in '{}' {:.1f} ms before this: {}; by "
                                             "'{}'",
                                             number, b.bind ? "bind" : "UNBIND", b.frame, b.objectType, b.flags,
                                             b.baseAddress, bEnd, b.objectHandle, b.threadNumber, b.threadId,
                                             b.operation != nullptr ? b.operation : "", ago,
                                             DescribeHandle(b.objectHandle), b.caller));
                        }
                    }
                    // Only binds can be neighbours. Later unbinds are not subtracted, so a
                    // neighbour may be a range that has since been released; the overlap lines
                    // above show unbinds too.
                    if (b.bind) {
                        // The nearest below is the bind with the highest end not past start. On a
                        // tie the one met first stays.
                        if (bEnd <= start && (!below || bEnd > below->second.baseAddress + below->second.size)) {
                            below.emplace(number, b);
                        }
                        if (b.baseAddress >= end && (!above || b.baseAddress < above->second.baseAddress)) {
                            above.emplace(number, b);
                        }
                    }
                });
                // Here found points at an optional, so *found asks whether a neighbour was seen at
                // all, and a side without one prints no line.
                for (const auto& [which, found] : {std::pair{"below", &below}, std::pair{"above", &above}}) {
                    if (*found) {
                        const AddressBindingRecord& b = (*found)->second;
                        emit(fmt::format("nearest {}: #{} at frame {} type {} [{:#x}, {:#x}) handle {:#x}: {}", which,
                                         (*found)->first, b.frame, b.objectType, b.baseAddress, b.baseAddress + b.size,
                                         b.objectHandle, DescribeHandle(b.objectHandle)));
                    }
                }
                // Printed in the same form as the thread of each binding line, so that binds made
                // by this thread can be told from those of others.
                const u32 tid = static_cast<u32>(Host::CurrentThreadId());
                emit(fmt::format("{} bindings recorded; this (GPU) thread {} tid {}", total, ThreadNumber(tid), tid));
            }
            for (const VkDeviceFaultVendorInfoEXT& v : vendors) {
                char description[VK_MAX_DESCRIPTION_SIZE];
                // Copied because the record is const here and a terminator has to be written
                // before the text is formatted.
                std::memcpy(description, v.description, sizeof(description));
                description[VK_MAX_DESCRIPTION_SIZE - 1] = '\0';
                emit(fmt::format("vendor '{}' code {:#x} data {:#x}", description, v.vendorFaultCode,
                                 v.vendorFaultData));
            }
        }
        if (vk.vkGetQueueCheckpointDataNV != nullptr) {
            for (VkQueue q : {queues.queue, copyQueue, readbackQueue}) {
                if (q == VK_NULL_HANDLE) {
                    continue;
                }
                // The main queue is tested first, so a handle shared with it is labelled main.
                const char* name = q == queues.queue ? "main" : q == copyQueue ? "xfer" : "readback";
                u32 n = 0;
                vk.vkGetQueueCheckpointDataNV(q, &n, nullptr);
                // Vulkan requires sType to be set in each element before the call that fills them,
                // hence the prototype element.
                std::vector<VkCheckpointDataNV> points(n, VkCheckpointDataNV{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV});
                vk.vkGetQueueCheckpointDataNV(q, &n, points.data());
                // Drops elements the second call did not fill; the minimum keeps a larger count
                // from growing the list with blank entries.
                points.resize(std::min<size_t>(n, points.size()));
                for (const VkCheckpointDataNV& point : points) {
                    emit(fmt::format("queue {} stage {:#x} checkpoint {:#x}", name, static_cast<u32>(point.stage),
                                     reinterpret_cast<u64>(point.pCheckpointMarker)));
                }
            }
        }
    }
    // From here on issueMutex is released, so the log and the hooks run without it.
    std::string text;
    for (const std::string& line : report) {
        Common::Log::WriteLine("Renderer: " + line);
        text += line;
        text += '\n';
    }
    if (switches.debugLevel > 0 && !text.empty()) {
        if (fatal.addSessionEntryForTest) {
            fatal.addSessionEntryForTest("device_lost.txt", text);
        } else {
            Zeph::DebugReports().AddEntry("device_lost.txt", text, Zeph::DebugReport::Category::Session);
        }
    }
    // report.front() is the line with the operation and the frame number. It exists on every path,
    // since it is emitted before any extension is asked. Without a hook the message is only
    // logged.
    if (fatal.fatalGraphicsError) {
        fatal.fatalGraphicsError("Vulkan device lost", report.front());
    } else {
        Common::Log::WriteLine(fmt::format("{} (closing): {}", "Vulkan device lost", report.front()));
    }
}

} // namespace Gpu
