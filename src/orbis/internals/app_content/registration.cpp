// The application-content body list, generated from app_content.hle-table.
#include "orbis/internals/app_content/app_content.h"

#include "app_content.hle-table.inc"
