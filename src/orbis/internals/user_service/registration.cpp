#include "orbis/core/loader/named_stub.h"
#include "orbis/internals/user_service/user_service.h"

namespace Libraries::UserService {

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libSceUserService", "sceUserServiceGetEvent", HleEntry<&sceUserServiceGetEvent>()},
        {"libSceUserService", "sceUserServiceGetInitialUser", HleEntry<&sceUserServiceGetInitialUser>()},
        {"libSceUserService", "sceUserServiceGetLoginUserIdList", HleEntry<&sceUserServiceGetLoginUserIdList>()},
        {"libSceUserService", "sceUserServiceGetUserColor", HleEntry<&sceUserServiceGetUserColor>()},
        {"libSceUserService", "sceUserServiceGetUserName", HleEntry<&sceUserServiceGetUserName>()},
        {"libSceUserService", "sceUserServiceInitialize", HleEntry<&sceUserServiceInitialize>()},
#define ZEPH_HLE_STUB(library, name)                                                                  \
    {library, name, HleEntry<&Core::NamedStub<Common::Log::Class::Lib_UserService, name>>()},
#include "user_service_stubs.inc"
#undef ZEPH_HLE_STUB
    };
    return bodies;
}

void RegisterUserServiceLibraries(Core::Loader::SymbolsResolver* resolver) {
    const std::vector<std::span<const Core::HleBody>> lists{HleBodies()};
    for (const char* library : {"libSceUserServiceForShellCore", "libSceUserService", "libSceUserServiceForNpToolkit",
                                "libSceUserServiceRegisteredUserIdList"}) {
        Core::RegisterHleTableLibrary(resolver, library, lists);
    }
}

} // namespace Libraries::UserService
