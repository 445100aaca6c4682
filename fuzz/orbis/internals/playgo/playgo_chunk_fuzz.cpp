// Any chunk file, however its tables and records point, parses or fails without reading outside it.
#include <cstdlib>
#include <cstring>

#include "orbis/internals/playgo/playgo.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const std::vector<u8> file(data, data + size);
    Libraries::PlayGo::PlayGoContext ctx;
    const bool parsed = Libraries::PlayGo::ParseChunkFile(file, ctx);
    if (!parsed) {
        if (!ctx.chunks.empty()) {
            std::abort();
        }
        return 0;
    }
    u16 count = 0;
    std::memcpy(&count, data + 10, sizeof(count));
    if (ctx.chunks.size() != count || std::memcmp(ctx.header, data, sizeof(ctx.header)) != 0) {
        std::abort();
    }
    return 0;
}
