// The pad library's body list, generated from pad.hle-table.
#include "orbis/internals/pad/pad.h"

#include "pad.hle-table.inc"
