// The event-queue calls' body list, generated from equeue.hle-table.
#include "orbis/internals/kernel/equeue/equeue_bodies.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"

#include "equeue.hle-table.inc"
