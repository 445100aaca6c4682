// The save dialog over the game's frame in a real window: a guest program opens the save list
// (its new-save row and two saves with their icons), the presenter draws the frame at the flipped
// address with the overlay over it (on lavapipe under Xvfb), the capture of the presented image
// shows the save screen over the frame with the icons drawn, and a confirm from the pad makes the
// guest create its new save. To remake the stored image after a
// deliberate change of the dialog's look, run with ZEPH_REMAKE_SCREENSHOTS=1 and look at it.
#include <SDL.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include <imgui.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "app/presenter/overlay_renderer.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/settings/settings.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/clock.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/common_dialog/common_dialog.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/save_data/dialog/save_data_dialog.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/registration.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_instance.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/overlay_frames.h"
#include "save_dialog_guest.h"
#include "support/temp_dir.h"
#include "support/vulkan/context_image.h"
#include "ui/overlay.h"

namespace {

namespace fs = std::filesystem;
using namespace Zeph::Presenter;

// Swapchain images are captured only at a debug level above 0, fixed on first use.
const bool kDebugLevelOne = [] { return ::setenv("ZEPH_DEBUG", "1", 1) == 0; }();

const std::string kStored =
    std::string(ZEPH_SOURCE_DIR) + "/tests/orbis/internals/save_data/dialog/guest/data/save_dialog_over_frame.png";
constexpr u64 kFlipAddress = 0x2'0010'0000;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr u8 kFrame[3] = {40, 90, 160};


// Opens the save list (the new-save row first, then SAVE0000 and SAVE0002), waits for the player,
// and creates SAVE0001 when the new-save row was confirmed. report: [0] open, [1] final status,
// [2] result, [3] mount.
const std::string kSource = std::string(SaveDialogGuest::kDeclarations) + R"(
long report[4] = {-1, -1, -1, -1};

void* save_main(void* arg) {
    (void)arg;
    cd_init();
    sdd_init();
    static long new_item;
    static struct Items items;
    static struct DirName names[2] = {{"SAVE0000"}, {"SAVE0002"}};
    items.user = 1;
    items.names = names;
    items.count = 2;
    items.new_item = &new_item;
    static struct Param param;
    param.base_size = 48;
    param.size = 152;
    param.mode = 1;
    param.disp = 1;
    param.items = &items;
    report[0] = sdd_open(&param);
    int status = 2;
    for (int i = 0; i < 40000 && status == 2; ++i) {
        usleep(500);
        status = sdd_update();
    }
    report[1] = status;
    static struct DirName chosen;
    static struct Result result;
    result.name = &chosen;
    sdd_result(&result);
    report[2] = result.result;
    if (result.result == 0 && chosen.data[0] == 0) {
        static struct DirName name = {{"SAVE0001"}};
        static struct Mount mount;
        static struct MountResult mounted;
        mount.user = 1;
        mount.name = &name;
        mount.blocks = 96;
        mount.mode = 0x2 | 0x4;
        sd_init(0);
        report[3] = sd_mount(&mount, &mounted);
        sd_umount(mounted.point);
    }
    sdd_term();
    return 0;
}
)";

bool g_press = false;

// A save as the game left it, with a 228 x 128 icon of `pattern`'s colours.
void WriteSave(const fs::path& saves, const char* name, const char* title, u8 (*pattern)(u32 x, u32 y, int c)) {
    const fs::path sys = saves / name / "sce_sys";
    fs::create_directories(sys);
    PSF psf;
    psf.AddString("MAINTITLE", title);
    ASSERT_TRUE(psf.Encode(sys / "param.sfo"));
    constexpr u32 kW = 228, kH = 128;
    std::vector<u8> rgb;
    for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < kW; ++x) {
            for (int c = 0; c < 3; ++c) {
                rgb.push_back(pattern(x, y, c));
            }
        }
    }
    ASSERT_NE(stbi_write_png((sys / "icon0.png").c_str(), kW, kH, 3, rgb.data(), kW * 3), 0);
}

// A sunset: red to yellow left to right, a white diagonal band.
u8 Sunset(u32 x, u32 y, int c) {
    if (x > y + 40 && x < y + 70) {
        return 250;
    }
    const u8 warm[3] = {230, static_cast<u8>(40 + x * 180 / 228), 30};
    return warm[c];
}

// A green and blue checker of 16-pixel squares.
u8 Checker(u32 x, u32 y, int c) {
    const bool green = ((x / 16) + (y / 16)) % 2 == 0;
    const u8 colour[2][3] = {{20, 60, 200}, {40, 190, 70}};
    return colour[green ? 1 : 0][c];
}

// The window code's frame backend: the window's size, and the pad's confirm while pressed.
void PadFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f / 60.0f;
    io.NavInputs[ImGuiNavInput_Activate] = g_press ? 1.0f : 0.0f;
}

// The one target at the flipped address: the guest's frame as the renderer would hold it.
class FrameTarget : public RenderTargetLookup {
public:
    std::unique_lock<std::mutex> Lock() override { return std::unique_lock{mutex}; }
    void TargetsAt(u64 address, std::vector<PresentableTarget>& out) override {
        if (address == kFlipAddress && target.image != VK_NULL_HANDLE) {
            out.push_back(target);
        }
    }
    void MarkPresented(u64, std::size_t) override {}
    std::mutex mutex;
    PresentableTarget target{};
};

struct Shot {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> rgb;
    const u8* At(u32 x, u32 y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

bool IsFrame(const u8* p) {
    for (int c = 0; c < 3; ++c) {
        if (std::abs(int(p[c]) - int(kFrame[c])) > 2) {
            return false;
        }
    }
    return true;
}

class SaveDialogWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (the suite runs under Xvfb)";
        }
        ASSERT_TRUE(kDebugLevelOne);
        ASSERT_GT(Common::DebugLevel(), 0u);
        ASSERT_EQ(SDL_VideoInit("x11"), 0) << SDL_GetError();
        window = SDL_CreateWindow("zeph save dialog test", 0, 0, kWidth, kHeight,
                                  SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        Common::Log::ResetForTest(0);
        Gpu::InitVulkan(context, window, false, false, 1);
        ASSERT_NE(context.device, VK_NULL_HANDLE);
        api = LoadPresentApi(context.instance, context.device, false);
        TestSupport::StartOverlayFrames(&PadFrame, false);
        Hooks() = PresentationHooks{};
        Hooks().targets = &targets;
        Hooks().capturePending = [this] { return capturePending; };
        Hooks().captureScreen = [this](u32 w, u32 h, VkFormat, u32 bpp, const void* data, const HdrOutput*) {
            capturePending = false;
            shot = {w, h, {}};
            const auto* bytes = static_cast<const u8*>(data);
            for (std::size_t i = 0; data != nullptr && i < static_cast<std::size_t>(w) * h; ++i) {
                // B8G8R8A8 swapchain pixels.
                shot.rgb.insert(shot.rgb.end(), {bytes[i * bpp + 2], bytes[i * bpp + 1], bytes[i * bpp]});
            }
        };
        Zeph::Settings settings;
        settings.skip_intro = true;
        Zeph::Presenter::Setup(window, settings, context, &api, DisplayHdr{});
        ASSERT_TRUE(OverlayRendererReady());
        MakeFrameTarget();
    }
    void TearDown() override {
        Teardown();
        Hooks() = PresentationHooks{};
        Zeph::Overlay::ResetForTest();
        if (ImGui::GetCurrentContext() != nullptr) {
            ImGui::DestroyContext();
        }
        if (context.device != VK_NULL_HANDLE) {
            vkDestroyImage(context.device, targets.target.image, nullptr);
            vkFreeMemory(context.device, memory, nullptr);
        }
        TestSupport::CloseWindowContext(context, window);
    }

    // The frame: one colour in the GENERAL layout, as the renderer keeps its targets.
    void MakeFrameTarget() {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {kWidth, kHeight, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        const VkClearColorValue value{{kFrame[0] / 255.0f, kFrame[1] / 255.0f, kFrame[2] / 255.0f, 1.0f}};
        VkImage image = VK_NULL_HANDLE;
        const bool made = TestSupport::MakeClearedImage(context, info, value, &image, &memory);
        targets.target.image = image;
        ASSERT_TRUE(made);
        targets.target = {image, VK_NULL_HANDLE, kWidth, kHeight, VK_FORMAT_R8G8B8A8_UNORM, 1, false};
    }

    // One UI frame (the main loop's part) and the flipped frame drawn and captured.
    void FrameAndCapture() {
        Zeph::Overlay::DrawFrame();
        capturePending = true;
        Draw(Host::SteadyNanos(), kFlipAddress, false, 0, false, {});
        ASSERT_FALSE(capturePending) << "the capture was answered";
        ASSERT_EQ(shot.width, static_cast<u32>(kWidth));
        ASSERT_EQ(shot.height, static_cast<u32>(kHeight));
    }

    SDL_Window* window = nullptr;
    Gpu::VulkanContext context{};
    PresentApi api;
    FrameTarget targets;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    bool capturePending = false;
    Shot shot;
};

TEST_F(SaveDialogWindow, TheListIsShownOverTheGameFrameAndAConfirmCreatesTheSave) {
    std::string error;
    const auto program = TestSupport::CompileGuestWithImports(kSource, SaveDialogGuest::kImports, &error);
    if (!program) {
        GTEST_SKIP() << "no guest toolchain: " << error;
    }
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    TestSupport::TempDir dir;
    const fs::path saves = SaveDialogGuest::StartRuntime(linker, dir);
    WriteSave(saves, "SAVE0000", "Chapter One", &Sunset);
    WriteSave(saves, "SAVE0002", "Chapter Two", &Checker);

    std::string load_error;
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &load_error);
    ASSERT_NE(module, nullptr) << load_error;
    const auto at = [&](const char* symbol) { return TestSupport::GuestSymbol(*module, *program, symbol); };

    // Before the dialog: the frame alone.
    FrameAndCapture();
    EXPECT_TRUE(IsFrame(shot.At(kWidth / 2, kHeight / 2)));

    Libraries::Kernel::Pthread* thread = TestSupport::StartGuestThread(at("save_main"), "Game:Save");
    ASSERT_NE(thread, nullptr);
    TestSupport::WaitForOverlayBusy();
    ASSERT_TRUE(Zeph::Overlay::IsBusy()) << "the dialog's layer came up";
    for (int frame = 0; frame < 4; ++frame) {
        FrameAndCapture();
    }
    ASSERT_TRUE(Zeph::Overlay::HasDrawData.load()) << "the list is drawn";

    // The save screen takes the whole window over the frame.
    std::size_t covered = 0;
    for (u32 y = 0; y < shot.height; ++y) {
        for (u32 x = 0; x < shot.width; ++x) {
            covered += !IsFrame(shot.At(x, y));
        }
    }
    EXPECT_EQ(covered, static_cast<std::size_t>(kWidth) * kHeight) << "the dialog covers the frame";
    // The icons are drawn: the checker's two colours, which nothing else on the screen has, fill
    // its thumbnail in the list (about 84 x 46 pixels).
    std::size_t blue = 0;
    std::size_t green = 0;
    for (u32 y = 0; y < shot.height; ++y) {
        for (u32 x = 0; x < shot.width; ++x) {
            const u8* p = shot.At(x, y);
            const auto near = [&](int r, int g, int b) {
                return std::abs(p[0] - r) <= 12 && std::abs(p[1] - g) <= 12 && std::abs(p[2] - b) <= 12;
            };
            blue += near(20, 60, 200);
            green += near(40, 190, 70);
        }
    }
    EXPECT_GT(blue, 1200u);
    EXPECT_GT(green, 1200u);
    if (std::getenv("ZEPH_REMAKE_SCREENSHOTS")) {
        fs::create_directories(fs::path(kStored).parent_path());
        ASSERT_NE(stbi_write_png(kStored.c_str(), kWidth, kHeight, 3, shot.rgb.data(), kWidth * 3), 0);
    }
    int w = 0;
    int h = 0;
    int n = 0;
    stbi_uc* stored = stbi_load(kStored.c_str(), &w, &h, &n, 3);
    ASSERT_NE(stored, nullptr) << "no stored image " << kStored;
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < shot.rgb.size(); i += 3) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int(shot.rgb[i + c]) - int(stored[i + c])) > 24) {
                ++differing;
                break;
            }
        }
    }
    stbi_image_free(stored);
    // A row of the list moved or missing changes thousands of pixels.
    EXPECT_LE(differing, 200u);

    g_press = true;
    FrameAndCapture();
    g_press = false;
    FrameAndCapture();
    void* value = nullptr;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(thread, &value), 0);
    const long* report = reinterpret_cast<const long*>(at("report"));
    EXPECT_EQ(report[0], 0) << "open";
    EXPECT_EQ(report[1], 3) << "finished";
    EXPECT_EQ(report[2], 0) << "confirmed";
    EXPECT_EQ(report[3], 0) << "mount with create";
    EXPECT_TRUE(fs::is_regular_file(saves / "SAVE0001" / "sce_sys" / "param.sfo")) << "the save is there";

    Libraries::SaveData::Dialog::ResetForTest();
    Libraries::SaveData::ResetForTest();
}

} // namespace
