// The video decoder library's body list, generated from videodec.hle-table.
#include "orbis/internals/videodec/videodec.h"

#include "videodec.hle-table.inc"
