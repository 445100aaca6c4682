// The audio-out library's body list, generated from audio_out.hle-table.
#include "orbis/internals/audio_out/audio_out.h"

#include "audio_out.hle-table.inc"
