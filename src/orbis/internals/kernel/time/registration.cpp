// The time calls' body list, generated from kernel_time.hle-table.
#include "orbis/internals/kernel/time/kernel_time.h"
#include "orbis/internals/kernel/time/time_bodies.h"

#include "kernel_time.hle-table.inc"
