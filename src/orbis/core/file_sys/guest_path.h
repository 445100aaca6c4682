#pragma once
// A path in the guest's name space ("/app0/...", "/savedata0/..."). Guest and host paths both
// start with "/", so only their types keep them apart: a guest path reaches the host only through
// the mount table.
#include <compare>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace Core::FileSys {

class GuestPath {
public:
    GuestPath() = default;
    explicit GuestPath(std::string text) : text_(std::move(text)) {}
    explicit GuestPath(std::string_view text) : text_(text) {}
    explicit GuestPath(const char* text) : text_(text) {}

    const std::string& Text() const { return text_; }
    std::string_view View() const { return text_; }
    const char* CStr() const { return text_.c_str(); }
    std::size_t Size() const { return text_.size(); }
    bool Empty() const { return text_.empty(); }

    // True when the path is `prefix` or lies below it ("/app0" holds "/app0/x" but not "/app01").
    bool IsUnder(std::string_view prefix) const {
        const std::string_view text = text_;
        return text.starts_with(prefix) && (text.size() == prefix.size() || text[prefix.size()] == '/');
    }

    friend bool operator==(const GuestPath&, const GuestPath&) = default;
    friend bool operator==(const GuestPath& path, std::string_view text) { return path.text_ == text; }

private:
    std::string text_;
};

std::ostream& operator<<(std::ostream& out, const GuestPath& path);

} // namespace Core::FileSys
