// The signal calls' body list and the signals' data object, generated from signals.hle-table.
#include "orbis/internals/kernel/signals/signals.h"

#include "signals.hle-table.inc"
