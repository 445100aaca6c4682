#pragma once
// The runtime's own small internal C library, registered when the game brings no copy of it:
// mathematics, strings and memory over the host's C library, the bounds-checked copies, formatted
// output, FILE streams over the kernel's file calls, heap information and the C library's locks.
#include <filesystem>
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::LibcInternal {

// Mathematics: the host's functions.
double internal_sin(double x);
float internal_sinf(float x);
double internal_cos(double x);
float internal_cosf(float x);
void internal_sincos(double x, double* s, double* c);
void internal_sincosf(float x, float* s, float* c);
double internal_tan(double x);
float internal_tanf(float x);
double internal_asin(double x);
float internal_asinf(float x);
double internal_acos(double x);
float internal_acosf(float x);
double internal_atan(double x);
float internal_atanf(float x);
double internal_atan2(double y, double x);
float internal_atan2f(float y, float x);
double internal_exp(double x);
float internal_expf(float x);
double internal_exp2(double x);
float internal_exp2f(float x);
double internal_pow(double x, double y);
float internal_powf(float x, float y);
double internal_log(double x);
float internal_logf(float x);
double internal_log10(double x);
float internal_log10f(float x);

// Strings and memory.
s32 internal_strcpy_s(char* dest, u64 dest_size, const char* src);
s32 internal_strcat_s(char* dest, u64 dest_size, const char* src);
s32 internal_strcmp(const char* a, const char* b);
s32 internal_strncmp(const char* a, const char* b, u64 count);
u64 internal_strlen(const char* s);
char* internal_strncpy(char* dest, const char* src, u64 count);
s32 internal_strncpy_s(char* dest, u64 dest_size, const char* src, u64 count);
char* internal_strcat(char* dest, const char* src);
const char* internal_strchr(const char* s, s32 c);
s32 internal_memcpy_s(void* dest, u64 dest_size, const void* src, u64 count);
void* internal_memcpy(void* dest, const void* src, u64 count);
void* internal_memset(void* dest, s32 value, u64 count);
s32 internal_memcmp(const void* a, const void* b, u64 count);

// The bounds-checked functions' constraint violations: the host errno and the guest errno get
// the code, then the handler runs; when it returns, the function returns the code. The default
// handler logs the violation. The start-up may install one that writes a crash dump first.
using InvalidParameterHandler = void (*)(const char* function, s32 code);
void SetInvalidParameterHandler(InvalidParameterHandler handler);

// Heap information: two counters that stay zero.
s32 sceLibcHeapGetTraceInfo(void* info);

// Formatted output.
s32 internal_snprintf(char* buffer, u64 size, const char* format, ...);

// The C library's lock: one 64-bit word, 0 and 1 static markers, 2 destroyed, else a lock object.
s32 internal__Mtxinit(u64* lock, const char* name);
s32 internal__Mtxlock(u64* lock);
s32 internal__Mtxunlock(u64* lock);
s32 internal__Mtxdst(u64* lock);
// The name a lock object was given (empty for a marker word), for tests and the log.
const char* LockNameForTest(u64 lock);

// FILE streams. The record is the platform's 456-byte FILE, shared with the game's C library.
struct GuestFile;
struct GuestFilePosition {
    s64 offset;
    u8 state[16];
};
GuestFile* internal__Fofind();
GuestFile* internal__Foprep(const char* path, const char* mode, GuestFile* file, s32 fd, char share, s32 keep_lock);
s32 internal__Fopen(const char* path, u16 mode, u8 private_flag);
s32 internal__Frprep(GuestFile* file);
s32 internal__Fspos(GuestFile* file, const GuestFilePosition* position, s64 offset, s32 whence);
u64 internal__Nnl(GuestFile* file, const u8* from, const u8* to);
void internal__Fofree(GuestFile* file);
void internal__Lockfilelock(GuestFile* file);
void internal__Unlockfilelock(GuestFile* file);
GuestFile* internal_fopen(const char* path, const char* mode);
s32 internal_fseek(GuestFile* file, s64 offset, s32 whence);
u64 internal_fread(void* buffer, u64 size, u64 count, GuestFile* file);
s32 internal_fflush(GuestFile* file);
s32 internal_fclose(GuestFile* file);

// The library's bodies, bound to the rows of its table.
std::span<const Core::HleBody> HleBodies();

// Registers the library unless the system-modules folder holds the game's own copy
// (libSceLibcInternal.sprx), which the loader loads instead. Returns true when it registered.
bool RegisterUnlessSupplied(Core::Loader::SymbolsResolver* resolver, const std::filesystem::path& sys_modules_folder);

} // namespace Libraries::LibcInternal
