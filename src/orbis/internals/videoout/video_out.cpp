/*
 * Implements the guest's video-out calls on top of the single driver held here. A game opens the
 * port, registers buffers under an attribute group and submits flips, which are counted as pending
 * under portMutex and then queued for the vblank thread. It follows their progress through copied
 * status records, event queues or the buffer labels. Some calls need an open port and go through
 * OpenPort; others need only the driver and use AnyPort. portMutex guards the flip status, slots
 * and groups, vblankMutex the vblank count, and no call here holds both.
 */
#include "orbis/internals/videoout/video_out.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "orbis/common/log.h"
#include "orbis/common/startup_timeline.h"
#include "orbis/internals/kernel/equeue/equeue.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/videoout/driver.h"

namespace Libraries::VideoOut {

namespace {

// Owns the driver and with it the port. Pointers from Driver(), OpenPort and AnyPort are borrowed
// and dangle once the driver is replaced or destroyed, so no game thread may be inside a call at
// that time.
std::unique_ptr<VideoOutDriver> g_driver;
// Kept outside the driver, so the value survives a Close and a new driver. Relaxed access is
// enough because no other data is published along with it.
std::atomic<float> g_gamma{1.0f};

// A game thread waiting for a vblank gives up after this long, so that a stalled or stopped
// vblank thread cannot hang it.
constexpr auto kVblankWaitBound = std::chrono::seconds(1);

struct PixelFormatName {
    u32 value;
    std::string_view name;
};
// Serves the log text only. A format missing from this table is logged as Unknown but not refused,
// since CheckAttribute does not look at the pixel format.
constexpr PixelFormatName kPixelFormatNames[] = {
    {0x80000000, "A8R8G8B8Srgb"}, {0x80002200, "A8B8G8R8Srgb"},        {0x88000000, "A2R10G10B10Srgb"},
    {0x88060000, "A2R10G10B10"},  {0x88740000, "A2R10G10B10Bt2020Pq"}, {0xC1060000, "A16R16G16B16Float"},
};

std::string_view PixelFormatText(u32 format) {
    for (const PixelFormatName& entry : kPixelFormatNames) {
        if (entry.value == format) {
            return entry.name;
        }
    }
    return "Unknown";
}

VideoOutPort* OpenPort(s32 handle) {
    VideoOutDriver* driver = Driver();
    if (handle != kMainPortHandle || driver == nullptr || !driver->Port().isOpen.load()) {
        return nullptr;
    }
    return &driver->Port();
}

// Unlike OpenPort this ignores isOpen, so status reads, event registration, the flip rate and the
// label address also work on a port that is not open. Close resets the statuses, the rate and the
// event lists.
VideoOutPort* AnyPort(s32 handle) {
    VideoOutDriver* driver = Driver();
    return handle == kMainPortHandle && driver != nullptr ? &driver->Port() : nullptr;
}

// Under portMutex: true when the index names a registered attribute group; logged otherwise.
bool GroupInUse(const VideoOutPort& port, s32 attribute_index) {
    // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and fails the
    // bound before the array is indexed.
    const u32 index = static_cast<u32>(attribute_index);
    if (index < kAttributeGroups && port.groups[index].inUse) {
        return true;
    }
    LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
    return false;
}

// What the status calls share: the port's record copied under the lock that guards it, so the
// guest never reads one half-written.
template <typename Status>
s32 CopyPortStatus(s32 handle, Status* out, std::mutex VideoOutPort::*lock, Status VideoOutPort::*status,
                   const char* what) {
    // The pointer is checked before the handle, so a call with both wrong gets the address error.
    if (out == nullptr) {
        LOG_ERROR(Lib_VideoOut, "{} status is null", what);
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return kErrorInvalidHandle;
    }
    // A local copy keeps the write to guest memory outside the lock, which the vblank thread or a
    // flip completion may be waiting for.
    Status copy;
    {
        // The member pointers must name a matching pair: portMutex with flipStatus, vblankMutex
        // with vblankStatus. The compiler cannot catch a wrong lock here.
        std::scoped_lock guard{port->*lock};
        copy = port->*status;
    }
    *out = copy;
    return 0;
}

// Checks 6 to 9 shared by registration and attribute replacement.
s32 CheckAttribute(const OrbisVideoOutBufferAttribute& a) {
    // The first failing check decides the error code, so the order is visible to the game.
    if (a.reserved0 != 0 || a.reserved1 != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid reserved members");
        return kErrorInvalidValue;
    }
    if (a.aspectRatio != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid aspect ratio = {}", a.aspectRatio);
        return kErrorInvalidAspectRatio;
    }
    // Equality is allowed: width 1920 with pitch 1920 passes, with pitch 1919 it is refused.
    if (a.width > a.pitchInPixel) {
        LOG_ERROR(Lib_VideoOut, "Buffer width {} is larger than pitch {}", a.width, a.pitchInPixel);
        return kErrorInvalidPitch;
    }
    if (a.tilingMode >= 2) {
        LOG_ERROR(Lib_VideoOut, "Invalid tilingMode = {}", a.tilingMode);
        return kErrorInvalidTilingMode;
    }
    return 0;
}

std::shared_ptr<Kernel::EventQueue> FindQueue(s64 equeue) {
    return Kernel::EventQueueRegistry::Find(static_cast<s32>(equeue));
}

s32 AddEvent(s64 equeue, s32 handle, void* udata, u64 ident) {
    LOG_INFO(Lib_VideoOut, "handle = {}", handle);
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    auto queue = FindQueue(equeue);
    if (!queue) {
        return kErrorInvalidEventQueue;
    }
    Kernel::KernelEvent event;
    event.event = {ident, Kernel::kFilterVideoOut, Kernel::kEvAdd, 0, 0, reinterpret_cast<u64>(udata)};
    // The event goes on the queue before the handle is listed, so a trigger that finds this new
    // entry finds the event in place. The list takes one entry per call, duplicates included.
    queue->AddEvent(event);
    if (ident == kFlipEventId) {
        std::scoped_lock lock{port->portMutex};
        port->flipEventQueues.push_back(equeue);
    } else {
        std::scoped_lock lock{port->vblankMutex};
        port->vblankEventQueues.push_back(equeue);
    }
    return 0;
}

s32 DeleteEvent(s64 equeue, s32 handle, u64 ident) {
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    auto queue = FindQueue(equeue);
    if (!queue) {
        return kErrorInvalidEventQueue;
    }
    queue->RemoveVideoOutEvent(ident);
    const auto erase_first = [equeue](std::vector<s64>& list) {
        // Removes a single entry, the oldest for this queue. A queue that was never listed changes
        // nothing and the call still returns 0.
        if (auto it = std::find(list.begin(), list.end(), equeue); it != list.end()) {
            list.erase(it);
        }
    };
    if (ident == kFlipEventId) {
        std::scoped_lock lock{port->portMutex};
        erase_first(port->flipEventQueues);
    } else {
        std::scoped_lock lock{port->vblankMutex};
        erase_first(port->vblankEventQueues);
    }
    return 0;
}

} // namespace

VideoOutDriver* Driver() { return g_driver.get(); }

void CreateVideoOutDriver(const VideoOutConfig& config) {
    // The old driver goes first, which stops and joins its vblank thread. Assigning alone would
    // build the new driver while the old one still ran.
    g_driver.reset();
    g_driver = std::make_unique<VideoOutDriver>(config);
}

void DestroyVideoOutDriver() { g_driver.reset(); }

float PresentationGamma() { return g_gamma.load(std::memory_order_relaxed); }

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param) {
    (void)user_id;
    (void)param;
    LOG_INFO(Lib_VideoOut, "called");
    VideoOutDriver* driver = Driver();
    if (bus_type != 0) {
        // Only the main display exists.
        LOG_ERROR(Lib_VideoOut, "Invalid bus type = {}", bus_type);
        return kErrorInvalidValue;
    }
    if (index != 0) {
        LOG_ERROR(Lib_VideoOut, "Index != 0");
        return kErrorInvalidValue;
    }
    if (driver == nullptr) {
        return kErrorInvalidHandle;
    }
    bool expected = false;
    // Check and claim are one atomic step, so of two threads opening at once only one gets the
    // handle and the other is told the port is busy.
    if (!driver->Port().isOpen.compare_exchange_strong(expected, true)) {
        LOG_ERROR(Lib_VideoOut, "All available handles are open");
        return kErrorResourceBusy;
    }
    return kMainPortHandle;
}

// The handle selects nothing, as there is one port: whatever is passed closes it, and without a
// driver the call still returns 0.
s32 sceVideoOutClose(s32 handle) {
    (void)handle;
    if (VideoOutDriver* driver = Driver()) {
        driver->Close();
    }
    return 0;
}

s32 sceVideoOutGetResolutionStatus(s32 handle, OrbisVideoOutResolutionStatus* status) {
    LOG_INFO(Lib_VideoOut, "called");
    // The resolution is read without a lock because the driver's constructor fills it and
    // resetting the port leaves it alone.
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    if (status == nullptr) {
        return kErrorInvalidAddress;
    }
    *status = port->resolution;
    return 0;
}

s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const u64* addresses, s32 buffer_num,
                               const OrbisVideoOutBufferAttribute* attribute) {
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Addresses are null");
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return kErrorInvalidHandle;
    }
    // Held from the search for a free group to the last slot written, so two registrations cannot
    // pick the same group or slots. All checks come before the first change, and a refused call
    // leaves the port as it was.
    std::scoped_lock lock{port->portMutex};
    s32 group = -1;
    for (s32 i = 0; i < kAttributeGroups; ++i) {
        if (!port->groups[i].inUse) {
            group = i;
            break;
        }
    }
    if (group < 0) {
        return kErrorNoEmptySlot;
    }
    const u32 start = static_cast<u32>(start_index), num = static_cast<u32>(buffer_num);
    // Negative arguments have become huge and fail the single bounds, which also keep the sum from
    // wrapping. Start 14 with 2 buffers gives 16 and passes; with 3 it gives 17 and is refused.
    if (num > 16 || start > 16 || start + num >= 17) {
        LOG_ERROR(Lib_VideoOut, "Attempted to register too many buffers startIndex = {}, bufferNum = {}", start_index,
                  buffer_num);
        return kErrorInvalidValue;
    }
    for (u32 i = start; i < start + num; ++i) {
        if (port->buffers[i].group >= 0) {
            return kErrorSlotOccupied;
        }
    }
    // Guest memory is read once, so the values checked are the values stored even if the game
    // changes the record meanwhile.
    const OrbisVideoOutBufferAttribute a = *attribute;
    if (const s32 rc = CheckAttribute(a); rc != 0) {
        return rc;
    }
    LOG_INFO(Lib_VideoOut,
             "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = {}, "
             "height = {}, pitchInPixel = {}, option = {:#x}",
             start_index, buffer_num, PixelFormatText(a.pixelFormat), a.aspectRatio, a.tilingMode, a.width, a.height,
             a.pitchInPixel, a.option);
    port->groups[group].inUse = true;
    port->groups[group].attribute = a;
    for (u32 i = 0; i < num; ++i) {
        port->buffers[start + i] = {group, addresses[i]};
        // The game can read the labels directly through sceVideoOutGetBufferLabelAddress, hence
        // the atomic store. Zero is also what OnFlipShown writes when a buffer is released.
        std::atomic_ref<u64>(port->labels[start + i]).store(0, std::memory_order_release);
        LOG_INFO(Lib_VideoOut, "buffers[{}] = {:#x}", start + i, addresses[i]);
    }
    // The game passes this group number back as the attribute index when it unregisters the
    // buffers or changes their attribute.
    return group;
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    std::scoped_lock lock{port->portMutex};
    if (!GroupInUse(*port, attribute_index)) {
        return kErrorInvalidValue;
    }
    port->groups[attribute_index].inUse = false;
    for (BufferSlot& slot : port->buffers) {
        if (slot.group == attribute_index) {
            // Only the group mark is cleared. The address stays in the slot, and HandOver still
            // passes it on for a flip queued earlier.
            slot.group = -1;
        }
    }
    return 0;
}

// Fills the record without judging it; the values are checked when it is used for a registration
// or an attribute change. The members after the pitch become zero, and a null record is ignored.
void sceVideoOutSetBufferAttribute(OrbisVideoOutBufferAttribute* attribute, u32 pixel_format, u32 tiling_mode,
                                   u32 aspect_ratio, u32 width, u32 height, u32 pitch_in_pixel) {
    LOG_INFO(Lib_VideoOut,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, pitchInPixel = {}",
             PixelFormatText(pixel_format), tiling_mode, aspect_ratio, width, height, pitch_in_pixel);
    if (attribute == nullptr) {
        return;
    }
    *attribute = {pixel_format, tiling_mode, aspect_ratio, width, height, pitch_in_pixel, 0, 0, 0};
}

s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const OrbisVideoOutBufferAttribute* attribute) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    {
        std::scoped_lock lock{port->portMutex};
        if (!GroupInUse(*port, attribute_index)) {
            return kErrorInvalidValue;
        }
    }
    if (attribute == nullptr) {
        return kErrorInvalidAddress;
    }
    const OrbisVideoOutBufferAttribute a = *attribute;
    if (const s32 rc = CheckAttribute(a); rc != 0) {
        return rc;
    }
    LOG_INFO(Lib_VideoOut,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = {}, height = {}, "
             "pitchInPixel = {}, option = {:#x}",
             attribute_index, PixelFormatText(a.pixelFormat), a.aspectRatio, a.tilingMode, a.width, a.height,
             a.pitchInPixel, a.option);
    std::scoped_lock lock{port->portMutex};
    // The lock was released while the guest's record was read and logged, so another thread may
    // have unregistered the group since the first check.
    if (!GroupInUse(*port, attribute_index)) {
        return kErrorInvalidValue;
    }
    // Takes effect for all buffers of the group at once. HandOver reads the pixel format when a
    // flip leaves the queue, so flips already waiting use the new one too.
    port->groups[attribute_index].attribute = a;
    return 0;
}

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg) {
    // The static initialiser runs once per process, so only the first call leaves a mark, even if
    // that call is then refused.
    static const bool marked = (Common::StartupTimeline::Mark("game asked for its first flip"), true);
    (void)marked;
    VideoOutDriver* driver = Driver();
    if (handle != kMainPortHandle || driver == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return kErrorInvalidHandle;
    }
    if (flip_mode != 1) {
        LOG_WARNING(Lib_VideoOut, "flipmode = {}", flip_mode);
    }
    if (buffer_index < -1 || buffer_index >= kBufferSlots) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", buffer_index);
        return kErrorInvalidIndex;
    }
    LOG_DEBUG(Lib_VideoOut, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index, flip_mode, flip_arg);
    VideoOutPort& port = driver->Port();
    u64 close_count;
    {
        // The slot is checked under the lock that unregistering takes, so a buffer unregistered
        // by another thread at the same time is refused here rather than flipped.
        std::scoped_lock lock{port.portMutex};
        if (buffer_index >= 0 && port.buffers[buffer_index].group < 0) {
            LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", buffer_index);
            return kErrorInvalidIndex;
        }
        // Only flips with a buffer are held to the limit. A flip with index -1 still gets through
        // when the queue is full and adds to the pending count.
        if (buffer_index != -1 && port.flipStatus.flipPendingNum >= kMaxPendingFlips) {
            LOG_ERROR(Lib_VideoOut, "Flip queue is full");
            LOG_ERROR(Lib_VideoOut, "Flip queue is full");
            return kErrorFlipQueueFull;
        }
        // Counted before the request is queued, because OnFlipShown lowers the number and may run
        // as soon as the vblank thread sees the flip.
        port.flipStatus.flipPendingNum += 1;
        port.flipStatus.submitTsc = Kernel::ReadTsc();
        // Read under the lock that Close holds while it resets the port and raises this count, so
        // it belongs to the same opening as the pending flip just added.
        close_count = port.closeCount;
    }
    FlipRequest request{&port, flip_arg, buffer_index, false, 0, close_count};
    if (driver->Hooks().current_frame != nullptr) {
        driver->Hooks().current_frame(&request.presentId, &request.paced);
    }
    // Must run after portMutex is released: QueueFlip takes the driver's mutex_, and Close takes
    // mutex_ before portMutex, so queueing under portMutex could deadlock.
    driver->QueueFlip(request);
    return 0;
}

s32 sceVideoOutGetFlipStatus(s32 handle, OrbisVideoOutFlipStatus* status) {
    const s32 r = CopyPortStatus(handle, status, &VideoOutPort::portMutex, &VideoOutPort::flipStatus, "Flip");
    // The log reads the game's record, which is known to be non-null only on success.
    if (r == 0) {
        LOG_TRACE(Lib_VideoOut,
                  "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum = {}, "
                  "flipPendingNum = {}, currentBuffer = {}",
                  status->count, status->processTime, status->tsc, status->submitTsc, status->flipArg,
                  status->gcQueueNum, status->flipPendingNum, status->currentBuffer);
    }
    return r;
}

s32 sceVideoOutGetVblankStatus(s32 handle, OrbisVideoOutVblankStatus* status) {
    return CopyPortStatus(handle, status, &VideoOutPort::vblankMutex, &VideoOutPort::vblankStatus, "Vblank");
}

s32 sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    std::scoped_lock lock{port->portMutex};
    // Returns the number of pending flips rather than a yes or no: two flips still waiting give 2.
    return port->flipStatus.flipPendingNum;
}

s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    std::unique_lock lock{port->vblankMutex};
    const u64 seen = port->vblankStatus.count;
    // Waiting releases vblankMutex so that TickVblank can raise the count. Testing for a change
    // instead of a larger value also ends the wait when Close has put the count back to zero. A
    // timeout is only logged, and the game still gets 0.
    if (!port->vblankCondition.wait_for(lock, kVblankWaitBound, [&] { return port->vblankStatus.count != seen; })) {
        LOG_WARNING(Lib_VideoOut, "No vblank within {} ms", kVblankWaitBound.count() * 1000);
    }
    return 0;
}

s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    if (rate < 0) {
        // The rate divides the vblank count (by rate + 1): a negative one has no meaning.
        LOG_ERROR(Lib_VideoOut, "Invalid flip rate = {}", rate);
        return kErrorInvalidValue;
    }
    // The vblank thread picks this up on its next turn. At 59.94 vblanks a second, rate 1 allows a
    // flip on every second one, about 29.97 a second; rate 0 also lets a flip go between ticks.
    port->flipRate.store(rate);
    return 0;
}

s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_address) {
    if (label_address == nullptr) {
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    *label_address = reinterpret_cast<u64>(port->labels);
    // Success is the number of labels, not 0. The address is that of the first label, with the
    // others following in buffer index order, and it stays valid as long as the driver lives.
    return kBufferSlots;
}

s32 sceVideoOutAddFlipEvent(s64 equeue, s32 handle, void* udata) { return AddEvent(equeue, handle, udata, kFlipEventId); }
s32 sceVideoOutAddVblankEvent(s64 equeue, s32 handle, void* udata) {
    return AddEvent(equeue, handle, udata, kVblankEventId);
}
s32 sceVideoOutDeleteFlipEvent(s64 equeue, s32 handle) { return DeleteEvent(equeue, handle, kFlipEventId); }
s32 sceVideoOutDeleteVblankEvent(s64 equeue, s32 handle) { return DeleteEvent(equeue, handle, kVblankEventId); }

s32 sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* ev) {
    if (ev == nullptr) {
        return kErrorInvalidAddress;
    }
    if (ev->filter != Kernel::kFilterVideoOut) {
        return kErrorInvalidEvent;
    }
    struct IdRow {
        u16 ident;
        s32 id;
    };
    static constexpr IdRow kIds[] = {{6, 0}, {7, 1}, {81, 8}, {88, 12}, {89, 2}, {99, 1}};
    // Only the low 16 bits count, so 0x10006 is looked up as 6. An ident without a row, such as 8,
    // gives the invalid event error.
    const u16 ident = static_cast<u16>(ev->ident);
    for (const IdRow& row : kIds) {
        if (row.ident == ident) {
            return row.id;
        }
    }
    return kErrorInvalidEvent;
}

// The triggers pack the flip argument or vblank count above the low 16 bits, and the shift undoes
// that: 5 is packed as 5 * 65536 plus the event id and comes back as 5. The shift is unsigned, so
// a packed -1 comes back as 0xFFFFFFFFFFFF.
s32 sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* ev, u64* data) {
    if (ev == nullptr || data == nullptr) {
        return kErrorInvalidAddress;
    }
    if (ev->filter != Kernel::kFilterVideoOut) {
        return kErrorInvalidEvent;
    }
    *data = static_cast<u64>(ev->data) >> 16;
    return 0;
}

s32 sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* ev) {
    if (ev == nullptr) {
        return kErrorInvalidAddress;
    }
    if (ev->filter != Kernel::kFilterVideoOut) {
        return kErrorInvalidEvent;
    }
    return 0;
}

s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const void* mode, const void* options) {
    (void)options;
    if (handle != kMainPortHandle) {
        return kErrorInvalidHandle;
    }
    if (reserved != 0) {
        return kErrorInvalidValue;
    }
    if (mode == nullptr) {
        return kErrorInvalidAddress;
    }
    // Only this byte of the mode is examined, and nothing is stored or switched. 0xFF is the value
    // that sceVideoOutModeSetAny_ fills a record with.
    const u8 colorimetry = static_cast<const u8*>(mode)[kColorimetryOffset];
    return colorimetry == 0xFF || colorimetry == 12 ? 0 : kErrorInvalidValue;
}

void sceVideoOutModeSetAny_(void* mode, u32 size) {
    // The size comes from the game: fill at most the record and never write the size field into
    // a record too small to hold it.
    if (mode == nullptr || size < sizeof(u32)) {
        LOG_ERROR(Lib_VideoOut, "Invalid mode record size = {}", size);
        return;
    }
    std::memset(mode, 0xFF, std::min(size, kVideoOutModeSize));
    // Written after the fill, which would otherwise overwrite it. The field holds the size as the
    // game gave it, even where the fill stopped at kVideoOutModeSize.
    std::memcpy(mode, &size, sizeof(size));
}

s32 sceVideoOutAdjustColor(s32 handle, const OrbisVideoOutColorSettings* settings) {
    if (settings == nullptr) {
        return kErrorInvalidAddress;
    }
    if (handle != kMainPortHandle) {
        return kErrorInvalidHandle;
    }
    g_gamma.store(settings->gamma, std::memory_order_relaxed);
    return 0;
}

s32 sceVideoOutColorSettingsSetGamma(OrbisVideoOutColorSettings* settings, float gamma) {
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    // Both limits, 0.1 and 2.0, are accepted.
    if (!(gamma >= 0.1f && gamma <= 2.0f)) {
        return kErrorInvalidValue;
    }
    if (settings == nullptr) {
        return kErrorInvalidAddress;
    }
    settings->gamma = gamma;
    return 0;
}

s32 sceVideoOutGetDeviceCapabilityInfo(s32 handle, u64* info) {
    (void)handle;
    if (info == nullptr) {
        return kErrorInvalidAddress;
    }
    *info = 0;
    return 0;
}

s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom) {
    (void)handle;
    LOG_ERROR(Lib_VideoOut, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

} // namespace Libraries::VideoOut
