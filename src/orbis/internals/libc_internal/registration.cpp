#include <system_error>

#include "orbis/common/log.h"
#include "orbis/internals/libc_internal/libc_internal.h"

namespace Libraries::LibcInternal {

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libSceLibcInternal", "sin", HleEntry<&internal_sin>()},
        {"libSceLibcInternal", "sinf", HleEntry<&internal_sinf>()},
        {"libSceLibcInternal", "cos", HleEntry<&internal_cos>()},
        {"libSceLibcInternal", "cosf", HleEntry<&internal_cosf>()},
        {"libSceLibcInternal", "sincos", HleEntry<&internal_sincos>()},
        {"libSceLibcInternal", "sincosf", HleEntry<&internal_sincosf>()},
        {"libSceLibcInternal", "tan", HleEntry<&internal_tan>()},
        {"libSceLibcInternal", "tanf", HleEntry<&internal_tanf>()},
        {"libSceLibcInternal", "asin", HleEntry<&internal_asin>()},
        {"libSceLibcInternal", "asinf", HleEntry<&internal_asinf>()},
        {"libSceLibcInternal", "acos", HleEntry<&internal_acos>()},
        {"libSceLibcInternal", "acosf", HleEntry<&internal_acosf>()},
        {"libSceLibcInternal", "atan", HleEntry<&internal_atan>()},
        {"libSceLibcInternal", "atanf", HleEntry<&internal_atanf>()},
        {"libSceLibcInternal", "atan2", HleEntry<&internal_atan2>()},
        {"libSceLibcInternal", "atan2f", HleEntry<&internal_atan2f>()},
        {"libSceLibcInternal", "exp", HleEntry<&internal_exp>()},
        {"libSceLibcInternal", "expf", HleEntry<&internal_expf>()},
        {"libSceLibcInternal", "exp2", HleEntry<&internal_exp2>()},
        {"libSceLibcInternal", "exp2f", HleEntry<&internal_exp2f>()},
        {"libSceLibcInternal", "pow", HleEntry<&internal_pow>()},
        {"libSceLibcInternal", "powf", HleEntry<&internal_powf>()},
        {"libSceLibcInternal", "log", HleEntry<&internal_log>()},
        {"libSceLibcInternal", "logf", HleEntry<&internal_logf>()},
        {"libSceLibcInternal", "log10", HleEntry<&internal_log10>()},
        {"libSceLibcInternal", "log10f", HleEntry<&internal_log10f>()},
        {"libSceLibcInternal", "strcpy_s", HleEntry<&internal_strcpy_s>()},
        {"libSceLibcInternal", "strcat_s", HleEntry<&internal_strcat_s>()},
        {"libSceLibcInternal", "strcmp", HleEntry<&internal_strcmp>()},
        {"libSceLibcInternal", "strncmp", HleEntry<&internal_strncmp>()},
        {"libSceLibcInternal", "strlen", HleEntry<&internal_strlen>()},
        {"libSceLibcInternal", "strncpy", HleEntry<&internal_strncpy>()},
        {"libSceLibcInternal", "strncpy_s", HleEntry<&internal_strncpy_s>()},
        {"libSceLibcInternal", "strcat", HleEntry<&internal_strcat>()},
        {"libSceLibcInternal", "strchr", HleEntry<&internal_strchr>()},
        {"libSceLibcInternal", "memcpy_s", HleEntry<&internal_memcpy_s>()},
        {"libSceLibcInternal", "memcpy", HleEntry<&internal_memcpy>()},
        {"libSceLibcInternal", "memset", HleEntry<&internal_memset>()},
        {"libSceLibcInternal", "memcmp", HleEntry<&internal_memcmp>()},
        {"libSceLibcInternalExt", "sceLibcHeapGetTraceInfo", HleEntry<&sceLibcHeapGetTraceInfo>()},
        {"libSceLibcInternal", "snprintf", HleEntry<&internal_snprintf>()},
        {"libSceLibcInternal", "_Fofind", HleEntry<&internal__Fofind>()},
        {"libSceLibcInternal", "_Foprep", HleEntry<&internal__Foprep>()},
        {"libSceLibcInternal", "_Fopen", HleEntry<&internal__Fopen>()},
        {"libSceLibcInternal", "_Fspos", HleEntry<&internal__Fspos>()},
        {"libSceLibcInternal", "_Nnl", HleEntry<&internal__Nnl>()},
        {"libSceLibcInternal", "_Frprep", HleEntry<&internal__Frprep>()},
        {"libSceLibcInternal", "_Fofree", HleEntry<&internal__Fofree>()},
        {"libSceLibcInternal", "_Lockfilelock", HleEntry<&internal__Lockfilelock>()},
        {"libSceLibcInternal", "_Unlockfilelock", HleEntry<&internal__Unlockfilelock>()},
        {"libSceLibcInternal", "fopen", HleEntry<&internal_fopen>()},
        {"libSceLibcInternal", "fseek", HleEntry<&internal_fseek>()},
        {"libSceLibcInternal", "fread", HleEntry<&internal_fread>()},
        {"libSceLibcInternal", "fflush", HleEntry<&internal_fflush>()},
        {"libSceLibcInternal", "fclose", HleEntry<&internal_fclose>()},
        {"libSceLibcInternal", "_Mtxinit", HleEntry<&internal__Mtxinit>()},
        {"libSceLibcInternal", "_Mtxlock", HleEntry<&internal__Mtxlock>()},
        {"libSceLibcInternal", "_Mtxunlock", HleEntry<&internal__Mtxunlock>()},
        {"libSceLibcInternal", "_Mtxdst", HleEntry<&internal__Mtxdst>()},
    };
    return bodies;
}

bool RegisterUnlessSupplied(Core::Loader::SymbolsResolver* resolver, const std::filesystem::path& sys_modules_folder) {
    std::error_code error;
    if (!sys_modules_folder.empty() && std::filesystem::exists(sys_modules_folder / "libSceLibcInternal.sprx", error)) {
        return false;
    }
    LOG_INFO(Core_Linker, "Can't Load libSceLibcInternal.sprx switching to HLE");
    Core::RegisterHleBodies(resolver, HleBodies());
    return true;
}

} // namespace Libraries::LibcInternal
