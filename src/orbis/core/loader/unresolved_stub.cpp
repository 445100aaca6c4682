#include "orbis/core/loader/unresolved_stub.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <mutex>
#include <unordered_map>
#include <xbyak/xbyak.h>

#include "host/code_arena.h"
#include "orbis/common/log.h"
#include "orbis/core/loader/nid_name_table.h"

namespace Core {

namespace {

// Entries live in fixed-size chunks reached through a fixed array of chunk pointers, so a stub's
// handler can read its entry without the mutex while other threads add stubs: nothing it reads
// is ever moved or reallocated.
constexpr std::size_t kChunkEntries = 512;
constexpr std::size_t kMaxChunks = 2048;

struct StubTable {
    std::mutex mutex;
    std::array<std::atomic<UnresolvedStub*>, kMaxChunks> chunks{};
    std::size_t count = 0; // guarded by mutex
    // NID text -> entry index, so a link with many distinct imports stays linear; a NID has at
    // most one name-table row, so the text alone identifies the stub. Guarded by mutex.
    std::unordered_map<std::string, std::size_t> by_nid;
    Host::CodeArena code;

    UnresolvedStub& At(std::size_t index) {
        return chunks[index / kChunkEntries].load(std::memory_order_acquire)[index % kChunkEntries];
    }
};

StubTable& Table() {
    static StubTable* table = new StubTable; // lives until the process ends
    return *table;
}

std::atomic<StubBoundaryHook> g_boundary_hook{nullptr};

u64 EmitStub(Host::CodeArena& arena, u64 index) {
    alignas(16) u8 buffer[64];
    Xbyak::CodeGenerator gen(sizeof(buffer), buffer);
    gen.mov(gen.rdi, index);
    gen.mov(gen.rax, reinterpret_cast<u64>(&LogUnresolvedStubCall));
    gen.jmp(gen.rax);
    const Host::CodeSpan span = arena.Allocate(gen.getSize());
    std::memcpy(span.write, gen.getCode(), gen.getSize());
    return reinterpret_cast<u64>(span.exec);
}

} // namespace

void SetStubBoundaryHook(StubBoundaryHook hook) { g_boundary_hook.store(hook); }

u64 GetUnresolvedStub(std::string_view nid) {
    StubTable& t = Table();
    std::lock_guard lock(t.mutex);
    if (const auto it = t.by_nid.find(std::string(nid)); it != t.by_nid.end()) {
        return t.At(it->second).code;
    }
    const Loader::NidNameRow* row = Loader::NidNameTable::FindRow(nid);
    const std::size_t index = t.count;
    const std::size_t chunk = index / kChunkEntries;
    if (chunk >= kMaxChunks) {
        throw std::runtime_error("Too many unresolved-import stubs");
    }
    if (index % kChunkEntries == 0) {
        t.chunks[chunk].store(new UnresolvedStub[kChunkEntries], std::memory_order_release);
    }
    UnresolvedStub& s = t.At(index);
    s.row = row;
    if (!row) {
        s.nid = std::string(nid);
    }
    // The entry is complete before its code exists, so no call can see it half-made.
    s.code = EmitStub(t.code, index);
    t.by_nid.emplace(std::string(nid), index);
    ++t.count;
    return s.code;
}

[[gnu::noinline]] u64 LogUnresolvedStubCall(u64 index) {
    const u64 caller = reinterpret_cast<u64>(__builtin_return_address(0));
    StubTable& t = Table();
    // Only indices built into generated stubs arrive here, and entries below them exist.
    UnresolvedStub& s = t.At(index);
    const std::string_view name = s.row ? s.row->Name() : std::string_view{"Unknown"};
    const std::string_view nid = s.row ? std::string_view{s.row->nid} : std::string_view{s.nid};
    if (const StubBoundaryHook hook = g_boundary_hook.load()) {
        hook(name, nid, caller);
    }
    const bool was_logged = s.logged.exchange(true);
    if (was_logged && !Common::Log::Enabled(Common::Log::Class::Core, Common::Log::Level::Trace)) {
        return 0;
    }
    const void* ret = reinterpret_cast<const void*>(caller);
    if (s.row) {
        LOG_ERROR(Core, "Stub: {} (nid: {}) called, returning zero to {}", name, nid, ret);
    } else {
        LOG_ERROR(Core, "Stub: Unknown (nid: {}) called, returning zero to {}", nid, ret);
    }
    return 0;
}

std::size_t UnresolvedStubCount() {
    StubTable& t = Table();
    std::lock_guard lock(t.mutex);
    return t.count;
}

} // namespace Core
