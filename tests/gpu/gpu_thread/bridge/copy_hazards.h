#pragma once
// A Vulkan call shim over buffer copies and memory barriers, in front of the loader's entries:
// while a watch is open it keeps each command buffer's copies and barriers in order, and tells
// a copy that reads a buffer an earlier copy wrote without a barrier between them that makes
// transfer writes visible to transfer reads.
#include <string>
#include <vector>

namespace BridgeTest {

class CopyHazardWatch {
public:
    CopyHazardWatch();
    ~CopyHazardWatch();
    CopyHazardWatch(const CopyHazardWatch&) = delete;
    CopyHazardWatch& operator=(const CopyHazardWatch&) = delete;

    // Copies seen so far whose source was written by a copy of the same command buffer.
    size_t ChainedCopies() const;
    // One line per such copy without a barrier that covers the read.
    std::vector<std::string> Hazards() const;
};

} // namespace BridgeTest
