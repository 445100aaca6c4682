#pragma once
// The guest thread control block and the guest's TLS lookup.
#include "orbis/common/types.h"

namespace Libraries::Kernel {

struct Pthread;

struct Tcb {
    Tcb* self;     // 0x00: what guest code loads from its thread pointer
    u64* dtv;      // 0x08
    Pthread* thread; // 0x10
    u64 unused18[3];
    u64 reserved30; // 0x30: cleared at creation
    u64 unused38;
};
static_assert(sizeof(Tcb) == 64);

struct TlsIndex {
    u64 module;
    u64 offset;
};

// The guest's __tls_get_addr: the calling thread's address of a TLS variable.
void* TlsGetAddrBody(const TlsIndex* index);

} // namespace Libraries::Kernel
