#pragma once
// Text of host error numbers.
#include <string>

namespace Host {

// The C library's standard text for an errno value.
std::string ErrorText(int error_number);
// "op failed (errno N: text)": the wording of every failed host call in messages and exceptions.
std::string FailureText(const std::string& operation, int error_number);

} // namespace Host
