#include "host/error.h"

#include <cstring>
#include <fmt/format.h>

namespace Host {

std::string ErrorText(int error_number) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return strerror_r(error_number, buf, sizeof(buf));
}

std::string FailureText(const std::string& operation, int error_number) {
    return fmt::format("{} failed (errno {}: {})", operation, error_number, ErrorText(error_number));
}

} // namespace Host
