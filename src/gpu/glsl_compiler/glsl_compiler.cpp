#include "gpu/glsl_compiler/glsl_compiler.h"

#include <cstring>
#include <shaderc/shaderc.h>
#include <stdexcept>

namespace Gpu {

namespace {
shaderc_compiler_t Compiler(void* p) { return static_cast<shaderc_compiler_t>(p); }
shaderc_compile_options_t Options(void* p) { return static_cast<shaderc_compile_options_t>(p); }
} // namespace

GlslCompiler::GlslCompiler() : compiler_(shaderc_compiler_initialize()), options_(shaderc_compile_options_initialize()) {
    if (compiler_ == nullptr || options_ == nullptr) {
        shaderc_compile_options_release(Options(options_));
        shaderc_compiler_release(Compiler(compiler_));
        throw std::runtime_error("GLSL compiler: the shader compiler could not be created");
    }
    shaderc_compile_options_set_target_env(Options(options_), shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    shaderc_compile_options_set_target_spirv(Options(options_), shaderc_spirv_version_1_6);
}

GlslCompiler::~GlslCompiler() {
    shaderc_compile_options_release(Options(options_));
    shaderc_compiler_release(Compiler(compiler_));
}

std::vector<u32> GlslCompiler::Compile(const std::string& source, int kind, std::string& error,
                                       const Macros& macros) const {
    shaderc_compile_options_t options = Options(options_);
    shaderc_compile_options_t clone = nullptr;
    if (!macros.empty()) {
        clone = shaderc_compile_options_clone(options);
        for (const auto& [name, value] : macros) {
            shaderc_compile_options_add_macro_definition(clone, name.data(), name.size(), value.data(), value.size());
        }
        options = clone;
    }
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(Compiler(compiler_), source.data(), source.size(),
                                 static_cast<shaderc_shader_kind>(kind), "gcn", "main", options);
    if (clone != nullptr) {
        shaderc_compile_options_release(clone);
    }
    std::vector<u32> words;
    if (result == nullptr) {
        error = "GLSL compiler: no result";
        return words;
    }
    if (shaderc_result_get_compilation_status(result) != shaderc_compilation_status_success) {
        const char* message = shaderc_result_get_error_message(result);
        error = message != nullptr ? message : "";
    } else {
        const std::size_t bytes = shaderc_result_get_length(result) & ~std::size_t{3};
        words.resize(bytes / 4);
        std::memcpy(words.data(), shaderc_result_get_bytes(result), bytes);
    }
    shaderc_result_release(result);
    return words;
}

} // namespace Gpu
