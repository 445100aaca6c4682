// The thread calls' body list, generated from threads.hle-table.
#include "orbis/internals/kernel/threads/registration.h"

#include "orbis/internals/kernel/threads/keys.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/kernel/threads/sched.h"
#include "orbis/internals/kernel/threads/tcb.h"

#include "threads.hle-table.inc"

namespace Libraries::Kernel {

// Besides binding the generated body list to the resolver, this installs the guest thread-name
// helpers, so registering the calls is enough for names to reach guest threads.
void RegisterThreads(Core::Loader::SymbolsResolver* resolver) {
    Core::RegisterHleBodies(resolver, ThreadHleBodies());
    InstallGuestThreadNames();
}

} // namespace Libraries::Kernel
