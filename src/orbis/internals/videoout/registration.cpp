// The video-out body list, generated from videoout.hle-table.
#include "orbis/internals/videoout/video_out.h"

#include "videoout.hle-table.inc"
