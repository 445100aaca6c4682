#include "app/presenter/presenter.h"

namespace Zeph::Presenter {

VkImageView RecordFilters(FrameSlot& slot, VkImageView source, u32, u32, const PresentationRect&) {
    ReleaseScalingChain(slot);
    return source;
}

void ReleaseScalingChain(FrameSlot& slot) {
    for (FilterImage& image : slot.fsrChain) {
        DestroyFilterImage(image);
    }
    slot.fsrChain.clear();
}

} // namespace Zeph::Presenter
