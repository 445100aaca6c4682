// The synchronisation calls' body list, generated from sync.hle-table.
#include "orbis/internals/kernel/sync/condvar.h"
#include "orbis/internals/kernel/sync/kernel_sema.h"
#include "orbis/internals/kernel/sync/mutex.h"
#include "orbis/internals/kernel/sync/posix_sem.h"
#include "orbis/internals/kernel/sync/rwlock.h"
#include "orbis/internals/kernel/sync/sync_bodies.h"

#include "sync.hle-table.inc"
