#pragma once
// Fuzz input for a file format with a fixed header: the first byte chooses between an image built
// from well-formed records the input describes (so the reader gets past its first checks) and
// the input's raw bytes behind the header.
#include <cstddef>
#include <cstdint>
#include <string>

namespace FuzzSupport {

template <typename Header, typename BuildFn, typename CheckFn>
int CheckFileImage(const std::uint8_t* data, std::size_t size, const Header& header, BuildFn build, CheckFn check) {
    if (size < 2) {
        return 0;
    }
    if (data[0] & 1) {
        check(build(data + 1, size - 1));
    } else {
        std::string image(header.begin(), header.end());
        image.append(reinterpret_cast<const char*>(data + 1), size - 1);
        check(image);
    }
    return 0;
}

} // namespace FuzzSupport
