#pragma once
// The lock objects behind the C library's lock words, shared by the locks and the FILE streams.
#include "orbis/common/types.h"

namespace Libraries::LibcInternal {

struct LockObject;

// A recursive lock with the given name (at most 31 characters kept); null when out of memory.
LockObject* CreateLock(const char* name);
// The object of a lock word, made from a static initialiser first; null for a destroyed word or
// when the object cannot be made.
LockObject* ResolveLock(u64* word);
// 0 on success. Recursive: the owner may take it again.
s32 LockAcquire(LockObject* lock);
// 0 on success, 1 when the caller does not own it.
s32 LockRelease(LockObject* lock);
// True when the word holds an object that some thread owns.
bool LockOwned(u64 word);
// Marks the word destroyed and frees its object when it holds one nobody owns.
bool DestroyLock(u64* word);

} // namespace Libraries::LibcInternal
