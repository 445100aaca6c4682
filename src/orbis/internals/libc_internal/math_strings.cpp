/*
 * Hands mathematics, plain string and memory calls to the host's C library, and builds the
 * bounds-checked copies on top of it. The checked functions test their arguments first, and a
 * failure goes through one shared path that sets errno, runs the installed handler and passes the
 * code back. Before that path runs, a destination that can be written is emptied or zeroed, so a
 * caller that ignores the result finds no stale contents. The handler is held in an atomic, so one
 * thread may replace it while others call these functions.
 */
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "orbis/common/errno.h"
#include "orbis/common/log.h"
#include "orbis/internals/libc_internal/libc_internal.h"

namespace Libraries::LibcInternal {

double internal_sin(double x) { return std::sin(x); }
// The float argument selects the float overload, so the work is not done in double and then
// rounded.
float internal_sinf(float x) { return std::sin(x); }
double internal_cos(double x) { return std::cos(x); }
float internal_cosf(float x) { return std::cos(x); }
void internal_sincos(double x, double* s, double* c) {
    *s = std::sin(x);
    *c = std::cos(x);
}
void internal_sincosf(float x, float* s, float* c) {
    *s = std::sin(x);
    *c = std::cos(x);
}
double internal_tan(double x) { return std::tan(x); }
float internal_tanf(float x) { return std::tan(x); }
double internal_asin(double x) { return std::asin(x); }
float internal_asinf(float x) { return std::asin(x); }
double internal_acos(double x) { return std::acos(x); }
float internal_acosf(float x) { return std::acos(x); }
double internal_atan(double x) { return std::atan(x); }
float internal_atanf(float x) { return std::atan(x); }
double internal_atan2(double y, double x) { return std::atan2(y, x); }
float internal_atan2f(float y, float x) { return std::atan2(y, x); }
double internal_exp(double x) { return std::exp(x); }
float internal_expf(float x) { return std::exp(x); }
double internal_exp2(double x) { return std::exp2(x); }
float internal_exp2f(float x) { return std::exp2(x); }
double internal_pow(double x, double y) { return std::pow(x, y); }
float internal_powf(float x, float y) { return std::pow(x, y); }
double internal_log(double x) { return std::log(x); }
float internal_logf(float x) { return std::log(x); }
double internal_log10(double x) { return std::log10(x); }
float internal_log10f(float x) { return std::log10(x); }

namespace {

constexpr s32 kEinval = Kernel::POSIX_EINVAL;
constexpr s32 kErange = Kernel::POSIX_ERANGE;
// The count of strncpy_s that asks for truncation instead of a failure.
constexpr u64 kTruncate = UINT64_MAX;

void LogViolation(const char* function, s32 code) {
    LOG_ERROR(Lib_LibcInternal, "invalid CRT parameter in {} (error {})", function, code);
}

// Starts at the default and is never set to null, so the failure path calls it without a test.
std::atomic<InvalidParameterHandler> g_invalid_parameter{&LogViolation};

// The constraint-violation path shared by the bounds-checked functions. The code lands in the
// host's errno: the guest's errno is not the C runtime's, and the guest never reads it from here.
// Sizes are not bounded: a game passes the largest size for a destination of unknown length.
s32 InvalidParameter(const char* function, s32 code) {
    // Set before the handler runs, so the handler can read the code from errno as well.
    errno = code;
    g_invalid_parameter.load(std::memory_order_acquire)(function, code);
    return code;
}

} // namespace

void SetInvalidParameterHandler(InvalidParameterHandler handler) {
    // Null brings back the logging default. The release store pairs with the acquire load in
    // InvalidParameter, so whatever the installing thread prepared beforehand is visible to the
    // handler.
    g_invalid_parameter.store(handler != nullptr ? handler : &LogViolation, std::memory_order_release);
}

s32 internal_strcpy_s(char* dest, u64 dest_size, const char* src) {
    if (dest == nullptr || dest_size == 0) {
        return InvalidParameter("strcpy_s", kEinval);
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return InvalidParameter("strcpy_s", kEinval);
    }
    // The scan stops at dest_size, and reaching it means the text and its NUL do not fit. With a
    // size of 4, "abc" gives 3 and copies 4 bytes, while "abcd" gives 4 and fails.
    const u64 length = strnlen(src, dest_size);
    if (length == dest_size) {
        dest[0] = '\0';
        return InvalidParameter("strcpy_s", kErange);
    }
    std::memcpy(dest, src, length + 1);
    return 0;
}

s32 internal_strcat_s(char* dest, u64 dest_size, const char* src) {
    if (dest == nullptr || dest_size == 0) {
        return InvalidParameter("strcat_s", kEinval);
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return InvalidParameter("strcat_s", kEinval);
    }
    const u64 used = strnlen(dest, dest_size);
    if (used == dest_size) {
        // The destination holds no terminated string within its size.
        dest[0] = '\0';
        return InvalidParameter("strcat_s", kEinval);
    }
    // Room includes the NUL and is at least 1 here. A size of 8 holding "abc" leaves 5: "defg"
    // fits exactly, while "defgh" fails and empties the whole destination, "abc" included.
    const u64 room = dest_size - used;
    const u64 length = strnlen(src, room);
    if (length == room) {
        dest[0] = '\0';
        return InvalidParameter("strcat_s", kErange);
    }
    std::memcpy(dest + used, src, length + 1);
    return 0;
}

s32 internal_strncpy_s(char* dest, u64 dest_size, const char* src, u64 count) {
    // Must come before the null test below, which would reject this empty request.
    if (count == 0 && dest == nullptr && dest_size == 0) {
        return 0;
    }
    if (dest == nullptr || dest_size == 0) {
        return InvalidParameter("strncpy_s", kEinval);
    }
    // Tested before src, so a null source is accepted when nothing is to be copied.
    if (count == 0) {
        dest[0] = '\0';
        return 0;
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return InvalidParameter("strncpy_s", kEinval);
    }
    if (count == kTruncate) {
        // One byte is kept for the NUL, so a size of 1 yields an empty string. Cut text still
        // returns 0.
        const u64 length = strnlen(src, dest_size - 1);
        std::memcpy(dest, src, length);
        dest[length] = '\0';
        return 0;
    }
    // With a size of 4 and "abcdef", a count of 3 stores "abc", while a count of 5 scans 4
    // characters and fails.
    const u64 length = strnlen(src, count < dest_size ? count : dest_size);
    if (length >= dest_size) {
        dest[0] = '\0';
        return InvalidParameter("strncpy_s", kErange);
    }
    std::memcpy(dest, src, length);
    dest[length] = '\0';
    return 0;
}

s32 internal_memcpy_s(void* dest, u64 dest_size, const void* src, u64 count) {
    // Succeeds before either pointer is looked at and leaves the destination untouched.
    if (count == 0) {
        return 0;
    }
    if (dest == nullptr) {
        return InvalidParameter("memcpy_s", kEinval);
    }
    if (src != nullptr && dest_size >= count) {
        // memmove keeps the result right when the two ranges overlap.
        std::memmove(dest, src, count);
        return 0;
    }
    // Clears dest_size bytes, not count: a size of 4 with a count of 6 zeroes four bytes and
    // returns kErange.
    std::memset(dest, 0, dest_size);
    return InvalidParameter("memcpy_s", src == nullptr ? kEinval : kErange);
}

s32 internal_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
s32 internal_strncmp(const char* a, const char* b, u64 count) { return std::strncmp(a, b, count); }
u64 internal_strlen(const char* s) { return std::strlen(s); }
// Unlike strncpy_s, this writes no NUL when src has count or more characters, and pads a shorter
// one with zeros up to count.
char* internal_strncpy(char* dest, const char* src, u64 count) { return std::strncpy(dest, src, count); }
char* internal_strcat(char* dest, const char* src) { return std::strcat(dest, src); }
const char* internal_strchr(const char* s, s32 c) { return std::strchr(s, c); }
void* internal_memcpy(void* dest, const void* src, u64 count) { return std::memcpy(dest, src, count); }
void* internal_memset(void* dest, s32 value, u64 count) { return std::memset(dest, value, count); }
s32 internal_memcmp(const void* a, const void* b, u64 count) { return std::memcmp(a, b, count); }

namespace {
// Nothing ever counts into them; the game only reads them.
u64 g_heap_counter_a = 0;
u64 g_heap_counter_b = 0;
} // namespace

s32 sceLibcHeapGetTraceInfo(void* info) {
    auto* bytes = static_cast<u8*>(info);
    const u32 zero = 0;
    // The record receives the counters' addresses, not their values; static storage keeps those
    // pointers valid after the return.
    const u64 a = reinterpret_cast<u64>(&g_heap_counter_a);
    const u64 b = reinterpret_cast<u64>(&g_heap_counter_b);
    // Bytes 12 to 31 are written and the first 12 stay as they were, so info must span 32 bytes.
    // memcpy puts no alignment demand on it.
    std::memcpy(bytes + 12, &zero, sizeof(zero));
    std::memcpy(bytes + 16, &a, sizeof(a));
    std::memcpy(bytes + 24, &b, sizeof(b));
    return 0;
}

} // namespace Libraries::LibcInternal
