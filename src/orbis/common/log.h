#pragma once
// The runtime's one log. Entries carry a class and a level and are filtered per class before any
// formatting; raw lines (start-up reports, settings messages) are never filtered. Outside debug
// mode lines stay in a 4,096-line ring until Flush writes them to zeph.log.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <fmt/core.h>

#include "orbis/common/types.h"

namespace Common::Log {

// The log classes; a class's number is its index. Dots of the display names become underscores.
enum class Class : u8 {
    Log, Common, Common_Filesystem, Common_Memory, KeyManager, Core, Core_Linker, Core_Devices, Config,
    Debug, Kernel, Kernel_Pthread, Kernel_Fs, Kernel_Vmm, Kernel_Event, Kernel_Sce, Lib,
    Lib_LibcInternal, Lib_Kernel, Lib_Pad, Lib_SystemGesture, Lib_GnmDriver, Lib_SystemService,
    Lib_UserService, Lib_VideoOut, Lib_CommonDlg, Lib_MsgDlg, Lib_AudioOut, Lib_AudioIn, Lib_Move,
    Lib_Net, Lib_NetCtl, Lib_SaveData, Lib_SaveDataDialog, Lib_Ssl, Lib_Ssl2, Lib_Http, Lib_Http2,
    Lib_SysModule, Lib_NpCommon, Lib_NpCommerce, Lib_NpAuth, Lib_NpManager, Lib_NpMatching2,
    Lib_NpSignaling, Lib_NpScore, Lib_NpTrophy, Lib_NpTus, Lib_NpUtility, Lib_NpWebApi,
    Lib_NpWebApi2, Lib_NpProfileDialog, Lib_NpSnsFacebookDialog, Lib_Screenshot, Lib_AppContent,
    Lib_Rtc, Lib_Rudp, Lib_DiscMap, Lib_Png, Lib_Jpeg, Lib_PlayGo, Lib_PlayGoDialog, Lib_Random,
    Lib_Usbd, Lib_Ajm, Lib_ErrorDialog, Lib_ImeDialog, Lib_InvitationDialog, Lib_AvPlayer, Lib_Ngs2,
    Lib_Audio3d, Lib_Ime, Lib_GameLiveStreaming, Lib_Remoteplay, Lib_SharePlay, Lib_Fiber,
    Lib_Vdec2, Lib_Vdecsw, Lib_Videodec, Lib_VideoRecording, Lib_Voice, Lib_RazorCpu, Lib_Mouse,
    Lib_Keyboard, Lib_WebBrowserDialog, Lib_NpParty, Lib_NpPartner, Lib_Zlib, Lib_Hmd,
    Lib_HmdSetupDialog, Lib_SigninDialog, Lib_Camera, Lib_CompanionHttpd, Lib_CompanionUtil,
    Lib_ContentExport, Lib_VrTracker, Lib_Font, Lib_FontFt, Frontend, NpHandler, Render,
    Render_Vulkan, Render_Recompiler, BrineNet, ImGui, Loader, Input, Tty,
    Count
};
constexpr std::size_t kClassCount = static_cast<std::size_t>(Class::Count);
static_assert(kClassCount == 108);

enum class Level : u8 { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Critical = 5, Off = 6 };

constexpr std::size_t kRingLines = 4096;

// Display name of a class ("Kernel.Vmm"); index 108 is "Count".
std::string_view ClassName(Class c);

// The per-class filter: the lowest level written for each class. Set during static
// initialisation, read without synchronisation afterwards.
extern std::array<u8, kClassCount> g_filter;

inline bool Enabled(Class c, Level l) { return g_filter[static_cast<std::size_t>(c)] <= static_cast<u8>(l); }

// Renders "Orbis {class} [{level}]: {message}".
std::string FormatLine(Class c, Level l, std::string_view message);
// Renders the line and stores it. No filter test.
void WriteFormatted(Class c, Level l, std::string_view message);

template <typename... Args>
void WriteMessage(Class c, Level l, fmt::format_string<Args...> format, Args&&... args) {
    WriteFormatted(c, l, fmt::vformat(format, fmt::make_format_args(args...)));
}

// A raw line, written whatever the filter says.
void WriteLine(std::string_view line);
// For crash paths: tries the log mutex 50 times (1 ms apart) and drops the line if it never gets it.
void TryWriteLine(std::string_view line);
// Writes what is held in memory to `path` (appending) and, in debug mode, keeps it open for
// direct writes. Throws std::runtime_error on failure.
void Flush(const std::filesystem::path& path);
// Appends "{what} (closing): {why}" to `path` without the log mutex (fatal graphics path).
// Returns false when the file could not be written.
bool AppendClosingLine(const std::filesystem::path& path, std::string_view what, std::string_view why);

// Recomputes the filter from the debug level and ZEPH_LOG_LEVEL (done once at static
// initialisation; tests call it again to pick up a changed environment).
void InitFilter(u32 debug_level);

// Test support: forget all held lines and reset the sink to the given debug level's mode.
void ResetForTest(u32 debug_level);

} // namespace Common::Log

#define ZEPH_LOG_AT(cls, lvl, ...)                                                                     \
    do {                                                                                           \
        if (::Common::Log::Enabled(::Common::Log::Class::cls, ::Common::Log::Level::lvl)) {        \
            ::Common::Log::WriteMessage(::Common::Log::Class::cls, ::Common::Log::Level::lvl,       \
                                        __VA_ARGS__);                                              \
        }                                                                                          \
    } while (false)

#define LOG_TRACE(cls, ...) ZEPH_LOG_AT(cls, Trace, __VA_ARGS__)
#define LOG_DEBUG(cls, ...) ZEPH_LOG_AT(cls, Debug, __VA_ARGS__)
#define LOG_INFO(cls, ...) ZEPH_LOG_AT(cls, Info, __VA_ARGS__)
#define LOG_WARNING(cls, ...) ZEPH_LOG_AT(cls, Warning, __VA_ARGS__)
#define LOG_ERROR(cls, ...) ZEPH_LOG_AT(cls, Error, __VA_ARGS__)
#define LOG_CRITICAL(cls, ...) ZEPH_LOG_AT(cls, Critical, __VA_ARGS__)
