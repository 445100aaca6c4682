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

// The log classes, each with its display name; a class's number is its place in this list.
#define ZEPH_LOG_CLASSES(X) \
    X(Log, "Log") \
    X(Common, "Common") \
    X(Common_Filesystem, "Common.Filesystem") \
    X(Common_Memory, "Common.Memory") \
    X(KeyManager, "KeyManager") \
    X(Core, "Core") \
    X(Core_Linker, "Core.Linker") \
    X(Core_Devices, "Core.Devices") \
    X(Config, "Config") \
    X(Debug, "Debug") \
    X(Kernel, "Kernel") \
    X(Kernel_Pthread, "Kernel.Pthread") \
    X(Kernel_Fs, "Kernel.Fs") \
    X(Kernel_Vmm, "Kernel.Vmm") \
    X(Kernel_Event, "Kernel.Event") \
    X(Kernel_Sce, "Kernel.Sce") \
    X(Lib, "Lib") \
    X(Lib_LibcInternal, "Lib.LibcInternal") \
    X(Lib_Kernel, "Lib.Kernel") \
    X(Lib_Pad, "Lib.Pad") \
    X(Lib_SystemGesture, "Lib.SystemGesture") \
    X(Lib_GnmDriver, "Lib.GnmDriver") \
    X(Lib_SystemService, "Lib.SystemService") \
    X(Lib_UserService, "Lib.UserService") \
    X(Lib_VideoOut, "Lib.VideoOut") \
    X(Lib_CommonDlg, "Lib.CommonDlg") \
    X(Lib_MsgDlg, "Lib.MsgDlg") \
    X(Lib_AudioOut, "Lib.AudioOut") \
    X(Lib_AudioIn, "Lib.AudioIn") \
    X(Lib_Move, "Lib.Move") \
    X(Lib_Net, "Lib.Net") \
    X(Lib_NetCtl, "Lib.NetCtl") \
    X(Lib_SaveData, "Lib.SaveData") \
    X(Lib_SaveDataDialog, "Lib.SaveDataDialog") \
    X(Lib_Ssl, "Lib.Ssl") \
    X(Lib_Ssl2, "Lib.Ssl2") \
    X(Lib_Http, "Lib.Http") \
    X(Lib_Http2, "Lib.Http2") \
    X(Lib_SysModule, "Lib.SysModule") \
    X(Lib_NpCommon, "Lib.NpCommon") \
    X(Lib_NpCommerce, "Lib.NpCommerce") \
    X(Lib_NpAuth, "Lib.NpAuth") \
    X(Lib_NpManager, "Lib.NpManager") \
    X(Lib_NpMatching2, "Lib.NpMatching2") \
    X(Lib_NpSignaling, "Lib.NpSignaling") \
    X(Lib_NpScore, "Lib.NpScore") \
    X(Lib_NpTrophy, "Lib.NpTrophy") \
    X(Lib_NpTus, "Lib.NpTus") \
    X(Lib_NpUtility, "Lib.NpUtility") \
    X(Lib_NpWebApi, "Lib.NpWebApi") \
    X(Lib_NpWebApi2, "Lib.NpWebApi2") \
    X(Lib_NpProfileDialog, "Lib.NpProfileDialog") \
    X(Lib_NpSnsFacebookDialog, "Lib.NpSnsFacebookDialog") \
    X(Lib_Screenshot, "Lib.Screenshot") \
    X(Lib_AppContent, "Lib.AppContent") \
    X(Lib_Rtc, "Lib.Rtc") \
    X(Lib_Rudp, "Lib.Rudp") \
    X(Lib_DiscMap, "Lib.DiscMap") \
    X(Lib_Png, "Lib.Png") \
    X(Lib_Jpeg, "Lib.Jpeg") \
    X(Lib_PlayGo, "Lib.PlayGo") \
    X(Lib_PlayGoDialog, "Lib.PlayGoDialog") \
    X(Lib_Random, "Lib.Random") \
    X(Lib_Usbd, "Lib.Usbd") \
    X(Lib_Ajm, "Lib.Ajm") \
    X(Lib_ErrorDialog, "Lib.ErrorDialog") \
    X(Lib_ImeDialog, "Lib.ImeDialog") \
    X(Lib_InvitationDialog, "Lib.InvitationDialog") \
    X(Lib_AvPlayer, "Lib.AvPlayer") \
    X(Lib_Ngs2, "Lib.Ngs2") \
    X(Lib_Audio3d, "Lib.Audio3d") \
    X(Lib_Ime, "Lib.Ime") \
    X(Lib_GameLiveStreaming, "Lib.GameLiveStreaming") \
    X(Lib_Remoteplay, "Lib.Remoteplay") \
    X(Lib_SharePlay, "Lib.SharePlay") \
    X(Lib_Fiber, "Lib.Fiber") \
    X(Lib_Vdec2, "Lib.Vdec2") \
    X(Lib_Vdecsw, "Lib.Vdecsw") \
    X(Lib_Videodec, "Lib.Videodec") \
    X(Lib_VideoRecording, "Lib.VideoRecording") \
    X(Lib_Voice, "Lib.Voice") \
    X(Lib_RazorCpu, "Lib.RazorCpu") \
    X(Lib_Mouse, "Lib.Mouse") \
    X(Lib_Keyboard, "Lib.Keyboard") \
    X(Lib_WebBrowserDialog, "Lib.WebBrowserDialog") \
    X(Lib_NpParty, "Lib.NpParty") \
    X(Lib_NpPartner, "Lib.NpPartner") \
    X(Lib_Zlib, "Lib.Zlib") \
    X(Lib_Hmd, "Lib.Hmd") \
    X(Lib_HmdSetupDialog, "Lib.HmdSetupDialog") \
    X(Lib_SigninDialog, "Lib.SigninDialog") \
    X(Lib_Camera, "Lib.Camera") \
    X(Lib_CompanionHttpd, "Lib.CompanionHttpd") \
    X(Lib_CompanionUtil, "Lib.CompanionUtil") \
    X(Lib_ContentExport, "Lib.ContentExport") \
    X(Lib_VrTracker, "Lib.VrTracker") \
    X(Lib_Font, "Lib.Font") \
    X(Lib_FontFt, "Lib.FontFt") \
    X(Frontend, "Frontend") \
    X(NpHandler, "NpHandler") \
    X(Render, "Render") \
    X(Render_Vulkan, "Render.Vulkan") \
    X(Render_Recompiler, "Render.Recompiler") \
    X(BrineNet, "BrineNet") \
    X(ImGui, "ImGui") \
    X(Loader, "Loader") \
    X(Input, "Input") \
    X(Tty, "Tty")

enum class Class : u8 {
#define ZEPH_LOG_CLASS_ENUM(id, name) id,
    ZEPH_LOG_CLASSES(ZEPH_LOG_CLASS_ENUM)
#undef ZEPH_LOG_CLASS_ENUM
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
// Renders the line and stores it, control characters escaped (messages carry names taken from
// game files, which must not start lines of their own). No filter test.
void WriteFormatted(Class c, Level l, std::string_view message);
// `text` with control characters shown as escapes ("\n", "\t", "\x1b"); other bytes unchanged.
std::string Escaped(std::string_view text);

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
