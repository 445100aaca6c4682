#include "orbis/internals/kernel/sync/sync_common.h"

#include "orbis/common/assert.h"

namespace Libraries::Kernel {

const void* HostCallerId() {
    static std::atomic<u64> next{1};
    constinit thread_local u64 id = 0;
    if (id == 0) {
        id = next.fetch_add(1, std::memory_order_relaxed) * 2 + 1;
    }
    return reinterpret_cast<const void*>(id);
}

ScopedPthreadCritical::~ScopedPthreadCritical() {
    const s32 old = std::atomic_ref<s32>(self_->critical_count).fetch_sub(1, std::memory_order_acq_rel);
    ASSERT_MSG(old > 0, "");
    if (old == 1 && self_->at_cancel_point.load() == 0 && self_->cancel_asynchronous.load() != 0) {
        // An asynchronous cancellation that arrived inside the section acts now.
        TestCancel(self_);
    }
}

bool CancelDue(const Pthread* self) {
    return self->cancel_requested.load() != 0 && self->cancel_enabled.load() != 0 &&
           self->cancel_blocked.load() == 0;
}

} // namespace Libraries::Kernel
