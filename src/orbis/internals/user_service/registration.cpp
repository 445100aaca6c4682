// The user-service family's body list, generated from user_service.hle-table.
#include "orbis/internals/user_service/user_service.h"

#include "user_service.hle-table.inc"

namespace Libraries::UserService {

void RegisterUserServiceLibraries(Core::Loader::SymbolsResolver* resolver) { Core::RegisterHleBodies(resolver, HleBodies()); }

} // namespace Libraries::UserService
