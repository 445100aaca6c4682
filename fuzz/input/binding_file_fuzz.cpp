// A binding file's bytes, line by line through the parser the load uses: every line either binds,
// changes an option or is refused, and the binding list stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input::ResetBindingsForTest();
    s32 line_number = 0;
    std::string line;
    bool dodge = false;
    f32 p0 = 0.5f, p1 = 1.0f, p2 = 0.125f;
    Input::BindingLoadContext context{line_number, line, dodge, p0, p1, p2};
    std::string_view rest{reinterpret_cast<const char*>(data), size};
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        line = std::string{rest.substr(0, end)};
        Input::ParseBindingLine(context);
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    if (Input::BindingList.size() > Input::kMaxBindings) {
        std::abort();
    }
    for (const Input::Binding& b : Input::BindingList) {
        if (!b.output || b.output->set_index >= Input::kOutputSetCount) {
            std::abort();
        }
    }
    return 0;
}
