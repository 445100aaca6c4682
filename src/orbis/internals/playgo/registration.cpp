// PlayGo's body list, generated from playgo.hle-table.
#include "orbis/internals/playgo/playgo.h"

#include "playgo.hle-table.inc"
