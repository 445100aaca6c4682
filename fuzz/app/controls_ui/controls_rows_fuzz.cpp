// A binding file's text loaded into the controls screen's rows: every row holds only names of
// the kinds it shows, and the label lookup of each key never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/controls_ui/controls_ui.h"
#include "input/binding_files.h"
#include "ui/key_labels.h"

namespace {
bool NoWrite(std::string_view, bool (*)(std::string_view), const std::vector<std::string>&, std::string_view) {
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Zeph::ControlsUi::SetBindingWriterForTest(&NoWrite);
    static Zeph::ControlsUi::Screen screen;
    screen.LoadRowsFrom(std::string(reinterpret_cast<const char*>(data), size));
    for (int row = 3; row < Zeph::ControlsUi::kControlsRows; ++row) {
        if (!screen.padBinding[row].empty() && !Input::IsControllerBindingValue(screen.padBinding[row])) {
            std::abort();
        }
        for (const std::string& key : screen.keyBindings[row]) {
            if (!Input::IsKeyboardBindingValue(key)) {
                std::abort();
            }
            (void)Zeph::ControlsUi::KeyLabel(key);
        }
    }
    return 0;
}
