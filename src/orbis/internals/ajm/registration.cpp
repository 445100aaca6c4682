// The audio decoding library's body list, generated from ajm.hle-table.
#include "orbis/internals/ajm/ajm.h"

#include "ajm.hle-table.inc"
