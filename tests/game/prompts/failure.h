#pragma once
// The message of the exception a call throws, or "no failure".
#include <exception>
#include <functional>
#include <string>

namespace PromptFixture {

inline std::string Failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

} // namespace PromptFixture
