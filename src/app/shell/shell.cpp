/*
 * Gives the rest of the program its process-level basics: the executable's folder, error texts,
 * immediate termination, the user folder and UTF-8 checks. The user folder is the only state kept
 * here; SetUserFolder fills it, and UserFolder falls back to a relative default until then.
 * PathToUtf8 relies on IsValidUtf8 and throws instead of passing on malformed bytes.
 */
#include "app/shell/shell.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "host/error.h"
#include "host/file_open.h"
#include "host/process.h"

namespace Zeph {

namespace {
std::unique_ptr<std::filesystem::path>& UserFolderSlot() {
    static std::unique_ptr<std::filesystem::path> slot;
    return slot;
}
} // namespace

// Decodes each sequence, since the bit patterns alone do not prove it valid. E2 82 AC has length 3
// and gives 0x20AC, above the minimum of 0x800; C0 80 gives 0, below the 0x80 needed for two
// bytes, and is refused. An empty string is valid.
bool IsValidUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::filesystem::path ExecutableFolder() { return Host::ExecutablePath().parent_path(); }

std::string Win32FailureText(const std::string& operation) {
    const int error = errno;
    return Host::FailureText(operation, error);
}

void TerminateSelf(int exit_code) { Host::TerminateProcess(exit_code); }

const std::filesystem::path& UserFolder() {
    if (const auto& slot = UserFolderSlot(); slot) {
        return *slot;
    }
    static const std::filesystem::path relative{"_ostrevel_"};
    return relative;
}

// Replacing the slot destroys the earlier path, so a second call would leave references from
// UserFolder dangling.
void SetUserFolder(const std::filesystem::path& folder) {
    UserFolderSlot() = std::make_unique<std::filesystem::path>(folder);
}

std::string PathToUtf8(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!IsValidUtf8(text)) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), "PathToUtf8");
    }
    return text;
}

} // namespace Zeph
