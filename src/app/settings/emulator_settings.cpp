/*
 * Supplies the settings object's one shared instance, made under a mutex on first request, and the
 * values that need more than a field read.
 */
#include "app/settings/emulator_settings.h"

#include <algorithm>
#include <mutex>

#include "app/user_paths/user_paths.h"

std::filesystem::path EmulatorSettingsImpl::AddcontFolder() const {
    if (!addcont_folder.empty()) {
        return addcont_folder;
    }
    return Zeph::UserPath(Zeph::UserPathKind::settings) / "addcont";
}

s32 EmulatorSettingsImpl::ChangeVolume(s32 delta) {
    s32 current = volume.load(std::memory_order_relaxed);
    s32 next;
    do {
        // The sum is taken in 64 bits, so a huge delta cannot overflow before the clamp: 490 + 30
        // gives 500.
        next = static_cast<s32>(std::clamp<s64>(s64{current} + delta, 0, kMaxVolume));
    } while (!volume.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

std::shared_ptr<EmulatorSettingsImpl> GetEmulatorSettings() {
    static std::mutex mutex;
    // Dropped by its static destructor at exit; the object goes with the last reference.
    static std::shared_ptr<EmulatorSettingsImpl> instance;
    std::lock_guard lock(mutex);
    if (!instance) {
        instance = std::make_shared<EmulatorSettingsImpl>();
    }
    return instance;
}

namespace Zeph {
void AssignGuestFolders(EmulatorSettingsImpl& settings) {
    settings.sys_modules_folder = UserPath(UserPathKind::sys_modules);
    settings.guest_home_folder = UserPath(UserPathKind::guest_home);
}
} // namespace Zeph
