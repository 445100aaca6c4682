#include "orbis/internals/kernel/sync/sync_common.h"

#include "orbis/common/assert.h"

namespace Libraries::Kernel {

const void* FirstCallerId() {
    static std::atomic<u64> next{1};
    const void* id = CurrentThread();
    if (id == nullptr) {
        // Odd, so never the address of a thread object.
        id = reinterpret_cast<const void*>(next.fetch_add(1, std::memory_order_relaxed) * 2 + 1);
    }
    t_caller_id = id;
    return id;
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
