#pragma once
// An Xvfb server of a test's own, free of Xlib's headers so that any test file can include it.
#include <sys/types.h>

#include <string>

namespace EntryTest {

// An Xvfb server on a free display number of its own, so that no other test's window is on its
// screen; ended with the object. The name is empty when it could not start.
class OwnXvfb {
public:
    OwnXvfb();
    ~OwnXvfb();
    OwnXvfb(const OwnXvfb&) = delete;
    OwnXvfb& operator=(const OwnXvfb&) = delete;
    const std::string& name() const { return name_; }
    // Ends the server now, as a crash or a dropped session would (its clients' connections break).
    void Kill();

private:
    pid_t pid_ = -1;
    std::string name_;
};

} // namespace EntryTest
