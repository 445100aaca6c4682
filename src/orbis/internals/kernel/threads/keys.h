#pragma once
// Thread-specific keys: 256 process-wide keys with destructors and one value per key per thread.
#include <atomic>

#include "orbis/common/types.h"

namespace Libraries::Kernel {

inline constexpr u32 kMaxKeys = 256;
inline constexpr int kKeyDestructorRounds = 4;

struct PthreadKey {
    std::atomic<s32> allocated{0};
    std::atomic<s32> generation{0};
    void (*destructor)(void*) = nullptr;
};

struct PthreadKeyValue {
    u64 value;
    s32 generation;
};

int posix_pthread_key_create(u32* key, void (*destructor)(void*));
int posix_pthread_key_delete(u32 key);
void* posix_pthread_getspecific(u32 key);
int posix_pthread_setspecific(u32 key, const void* value);

} // namespace Libraries::Kernel
