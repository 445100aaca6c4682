#pragma once
// The process-wide settings object: values the re-implemented system libraries and the host layers
// ask for at run time. Created on first use, lives until the process ends.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "orbis/common/types.h"

class EmulatorSettingsImpl {
public:
    // The additional-content folder: the configured one, else "addcont" in the user folder's
    // `settings` folder.
    std::filesystem::path AddcontFolder() const;

    // Moves the volume by `delta` percent, kept within 0 to 500; returns the new volume.
    s32 ChangeVolume(s32 delta);

    // Fields are read and written without a lock: they are written during start-up, before the
    // threads that read them exist, except the volume, which is one atomic 32-bit value.
    std::filesystem::path addcont_folder;
    std::filesystem::path guest_home_folder;
    std::filesystem::path sys_modules_folder;
    std::atomic<s32> volume{100}; // percent
    bool neo_mode = false;
    bool devkit_mode = false;
    s32 extra_direct_memory_mib = 0;
    s32 extra_flexible_memory_mib = 0;
    s32 system_language = 1; // platform language number
    bool special_pad = false;
    s32 special_pad_class = 1;
    bool motion_sensors = true;
    bool common_input_file = true;
    bool background_gamepad_input = false;
    bool swapped_confirm_button = false;
    std::string main_audio_device = "Default Device";
    std::string second_audio_device = "Default Device";
    s32 video_output_width = 1280;
    s32 video_output_height = 720;
    s32 video_frame_rate = 60;

    static constexpr s32 kMaxVolume = 500;
};

// A shared reference to the one object, created with the defaults on the first call. Hold it only
// while reading or writing a field.
std::shared_ptr<EmulatorSettingsImpl> GetEmulatorSettings();

namespace Zeph {
// Points the settings object's guest home and system-modules folders into the user path table.
void AssignGuestFolders(EmulatorSettingsImpl& settings);
} // namespace Zeph
