// The system-module library's body list, generated from sysmodule.hle-table.
#include "orbis/internals/sysmodule/sysmodule.h"

#include "sysmodule.hle-table.inc"
