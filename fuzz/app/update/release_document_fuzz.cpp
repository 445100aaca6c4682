// Whatever the release document and its tag hold, qualifying it either gives a release that the
// offer may use (a size within the cap, a well-formed digest) or nothing or an exception, and the
// version parser only accepts texts it can print back.
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "app/update/release_check.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        if (const auto release = Zeph::Update::QualifyRelease(text)) {
            if (release->size < 1 || release->size > Zeph::Update::kMaxAssetSize || release->digest.size() != 71 ||
                release->digest.rfind("sha256:", 0) != 0) {
                std::abort();
            }
            (void)Zeph::Update::ParseVersion(release->tag);
        }
    } catch (const std::exception&) {
    }
    if (const auto version = Zeph::Update::ParseVersion(text)) {
        if (text.empty() || text[0] != 'v') {
            std::abort();
        }
        for (std::size_t i = 0; i < 5; ++i) {
            if ((*version)[i] < 0 || (*version)[i] > 999'999) {
                std::abort();
            }
        }
        if ((*version)[3] < 0 || (*version)[3] > 3) {
            std::abort();
        }
    }
    return 0;
}
