/*
 * Compiles GLSL sources with GlslCompiler and checks the resulting SPIR-V, the error texts, the
 * handling of macros, use from several threads and the cache folder. The shader texts at the top
 * are shared by the tests, and Validate passes a module to the external spirv-val tool, which must
 * be installed. The cache folder is a static setting that outlives any one compiler, so the test
 * that sets it also resets it at its end.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "support/temp_dir.h"

namespace {

using Gpu::GlslCompiler;

constexpr u32 kSpirvMagic = 0x07230203;
// The version word has the major number in bits 16 to 23 and the minor in bits 8 to 15, so this is
// SPIR-V 1.6.
constexpr u32 kSpirv16 = 0x00010600;

// The SPIR-V validator's verdict for Vulkan 1.3, with its message.
std::string Validate(const std::vector<u32>& words) {
    TestSupport::TempDir dir;
    const auto file = dir.path() / "module.spv";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before spirv-val opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    // The pipe carries standard output only, so standard error is joined to it to catch the
    // validator's message.
    const std::string command = "spirv-val --target-env vulkan1.3 '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "spirv-val could not be started";
    }
    std::string out;
    char buffer[512];
    // Reads up to the end of the output before closing, so the validator is not cut off while it
    // is still writing.
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    const int status = pclose(pipe);
    // An empty string means valid. When the tool is missing, the shell exits with 127, so that too
    // comes back as a failure, with the shell's message.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "invalid: " + out;
}

// The renderer's clear vertex shader: four vertices from the vertex index, output 0 = 1.0.
constexpr const char* kClearVertex = R"(#version 460
layout(location = 0) out vec4 param0;
void main() {
    int i = gl_VertexIndex;
    gl_Position = vec4(float(2 * (i & 1) - 1), float(2 * ((i >> 1) & 1) - 1), 0.0, 1.0);
    param0 = vec4(1.0);
}
)";

// Stand-ins of the runtime's other utility shaders, written in the same shape.
constexpr const char* kRectListGeometry = R"(#version 460
layout(triangles) in;
layout(triangle_strip, max_vertices = 4) out;
layout(location = 0) in vec4 inParam[][2];
layout(location = 0) out vec4 outParam[2];
void Emit(int v, vec4 position) {
    gl_Position = position;
    outParam[0] = inParam[v][0];
    outParam[1] = inParam[v][1];
    EmitVertex();
}
void main() {
    Emit(0, gl_in[0].gl_Position);
    Emit(1, gl_in[1].gl_Position);
    Emit(2, gl_in[2].gl_Position);
    Emit(2, gl_in[1].gl_Position + gl_in[2].gl_Position - gl_in[0].gl_Position);
    EndPrimitive();
}
)";

// One text for both directions: IS_TILER chooses whether the computed address is used for the
// destination or for the source. The macros have no defaults here, so the caller has to supply
// them.
constexpr const char* kTiling = R"(#version 460
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer Src { uint src[]; };
layout(set = 0, binding = 1, std430) buffer Dst { uint dst[]; };
#if IS_TILER
const bool kTiler = true;
#else
const bool kTiler = false;
#endif
void main() {
    uint i = gl_GlobalInvocationID.x;
    uint element = i * uint(BITS_PER_PIXEL / 8) * uint(NUM_SAMPLES);
    uint tiled = (element / uint(MICRO_TILE_THICKNESS)) ^ uint(PIPE_CONFIG << 8) ^ uint(BANK_WIDTH)
               ^ uint(TILE_SPLIT_BYTES) ^ uint(MACRO_TILE_ASPECT);
    if (kTiler) { dst[tiled] = src[i]; } else { dst[i] = src[tiled]; }
#if TILE_FROM_IMAGE || DETILE_TO_IMAGE
    dst[0] = 0u;
#endif
}
)";

// Combines a sampler, a push constant and the PQ curve. A luminance of 10000 gives p = 1 and
// (0.8359375 + 18.8515625) / (1 + 18.6875) = 1, the top of the curve.
constexpr const char* kHdrOverlay = R"(#version 460
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
layout(set = 0, binding = 0) uniform sampler2D overlay;
layout(push_constant) uniform Push { float paperWhite; } pc;
vec3 Pq(vec3 l) {
    vec3 p = pow(l / 10000.0, vec3(0.1593017578125));
    return pow((0.8359375 + 18.8515625 * p) / (1.0 + 18.6875 * p), vec3(78.84375));
}
void main() {
    vec4 c = texture(overlay, uv);
    color = vec4(Pq(c.rgb * pc.paperWhite), c.a);
}
)";

// Covers a storage image and a loop. The six taps lie at distances -2.5 to 2.5, inside the
// kernel's width of 3; the early return in Lanczos avoids 0 / 0 at distance 0.
constexpr const char* kLanczosH = R"(#version 460
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D source;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D target;
float Lanczos(float x) {
    if (abs(x) < 1e-5) return 1.0;
    float px = 3.14159265 * x;
    return 3.0 * sin(px) * sin(px / 3.0) / (px * px);
}
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec4 sum = vec4(0.0);
    for (int k = -2; k <= 3; ++k) {
        sum += Lanczos(float(k) - 0.5) * texelFetch(source, p + ivec2(k, 0), 0);
    }
    imageStore(target, p, sum);
}
)";

// Covers discard: a fragment whose largest colour channel is exactly 0 is dropped, whatever its
// alpha.
constexpr const char* kSplashProbe = R"(#version 460
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
layout(set = 0, binding = 0) uniform sampler2D frame;
void main() {
    vec4 c = texture(frame, uv);
    if (max(c.r, max(c.g, c.b)) == 0.0) discard;
    color = c;
}
)";

// Covers buffer references: the push constant holds the address of the record. The updates are
// atomic because vertex invocations may run at the same time.
constexpr const char* kIndexProbe = R"(#version 460
#extension GL_EXT_buffer_reference : require
layout(buffer_reference, std430) buffer Record { uint count; uint lowest; uint highest; };
layout(push_constant) uniform Push { Record record; } pc;
void main() {
    atomicAdd(pc.record.count, 1u);
    atomicMin(pc.record.lowest, uint(gl_VertexIndex));
    atomicMax(pc.record.highest, uint(gl_VertexIndex));
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
)";

// With these values invocation 1 has element 1 * 4 * 1 = 4 and writes src[1] to dst[4 ^ 3072 ^ 1 ^
// 512 ^ 2], which is dst[3591].
const GlslCompiler::Macros kTilingMacros = {
    {"BITS_PER_PIXEL", "32"}, {"NUM_SAMPLES", "1"}, {"MICRO_TILE_THICKNESS", "1"}, {"PIPE_CONFIG", "12"},
    {"BANK_WIDTH", "1"},      {"TILE_SPLIT_BYTES", "512"}, {"MACRO_TILE_ASPECT", "2"}, {"IS_TILER", "1"},
    {"TILE_FROM_IMAGE", "0"}, {"DETILE_TO_IMAGE", "0"},
};

TEST(GlslCompiler, RuntimeShadersCompileToValidModules) {
    GlslCompiler compiler;
    struct Case {
        const char* what;
        const char* source;
        int kind;
        GlslCompiler::Macros macros;
    } cases[] = {
        {"clear vertex shader", kClearVertex, GlslCompiler::Vertex, {}},
        {"rect-list geometry shader", kRectListGeometry, GlslCompiler::Geometry, {}},
        {"tiler", kTiling, GlslCompiler::Compute, kTilingMacros},
        {"HDR10 overlay", kHdrOverlay, GlslCompiler::Fragment, {}},
        {"Lanczos-H pass", kLanczosH, GlslCompiler::Compute, {}},
        {"splash frame probe", kSplashProbe, GlslCompiler::Fragment, {}},
        {"index probe", kIndexProbe, GlslCompiler::Vertex, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const std::vector<u32> words = compiler.Compile(c.source, c.kind, error, c.macros);
        // The same compiler object serves all cases in turn, across four shader kinds, with and
        // without macros.
        ASSERT_FALSE(words.empty()) << error;
        // The error text is fresh for each case, so it stays empty only if a successful compile
        // writes nothing to it.
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(words[0], kSpirvMagic);
        EXPECT_EQ(words[1], kSpirv16);
        EXPECT_EQ(Validate(words), "");
    }
}

TEST(GlslCompiler, MacrosStayWithTheirCompile) {
    GlslCompiler compiler;
    // Compiles only while FLAG is undefined, so a macro left over from an earlier compile shows up
    // as an error.
    const std::string leak = "#version 460\n#ifdef FLAG\n#error FLAG leaked\n#endif\nvoid main() {}\n";
    std::string error;
    EXPECT_TRUE(compiler.Compile(leak, GlslCompiler::Compute, error, {{"FLAG", "1"}}).empty());
    EXPECT_NE(error.find("FLAG leaked"), std::string::npos) << error;
    // A successful compile does not clear the text, so the old message would otherwise be printed
    // with the next check.
    error.clear();
    EXPECT_FALSE(compiler.Compile(leak, GlslCompiler::Compute, error).empty()) << error;

    // The value reaches the source.
    const std::string sized = "#version 460\nlayout(local_size_x = SIZE) in;\nvoid main() {}\n";
    const auto a = compiler.Compile(sized, GlslCompiler::Compute, error, {{"SIZE", "8"}});
    const auto b = compiler.Compile(sized, GlslCompiler::Compute, error, {{"SIZE", "64"}});
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // The work group size is written into the module, so different words show that each value
    // arrived.
    EXPECT_NE(a, b);
    EXPECT_TRUE(compiler.Compile(sized, GlslCompiler::Compute, error).empty()) << "SIZE is gone again";
}

TEST(GlslCompiler, FailuresKeepTheMessage) {
    GlslCompiler compiler;
    std::string error;
    EXPECT_TRUE(compiler.Compile("#version 460\nvoid main() { int x = ; }\n", GlslCompiler::Vertex, error).empty());
    const std::string first = error;
    EXPECT_NE(first.find("gcn"), std::string::npos) << "named after the input file: " << first;
    // Reuses the error string on purpose: callers must tell success by the returned words, not by
    // an empty text.
    EXPECT_FALSE(compiler.Compile(kClearVertex, GlslCompiler::Vertex, error).empty());
    EXPECT_EQ(error, first) << "a success leaves the text alone";

    error.clear();
    EXPECT_TRUE(compiler.Compile("#version 460\nvoid entry() {}\n", GlslCompiler::Fragment, error).empty());
    EXPECT_FALSE(error.empty()) << "the entry point is always main";

    // The kind comes from the caller, not from the text.
    error.clear();
    EXPECT_FALSE(compiler.Compile(kClearVertex, GlslCompiler::Vertex, error).empty());
    // gl_VertexIndex exists only in vertex shaders, so the same text must fail as a fragment
    // shader.
    EXPECT_TRUE(compiler.Compile(kClearVertex, GlslCompiler::Fragment, error).empty());
    EXPECT_NE(error.find("gl_VertexIndex"), std::string::npos) << error;
}

TEST(GlslCompiler, ConcurrentCompilesWithTheirOwnMacros) {
    GlslCompiler compiler;
    const std::string sized = "#version 460\nlayout(local_size_x = SIZE) in;\nvoid main() {}\n";
    std::vector<std::vector<u32>> expected;
    // Compiled one after another, before any thread starts, as the reference. Each size gives a
    // different module, so a macro picked up from another thread's compile cannot go unnoticed.
    for (int i = 1; i <= 4; ++i) {
        std::string error;
        expected.push_back(compiler.Compile(sized, GlslCompiler::Compute, error, {{"SIZE", std::to_string(i)}}));
    }
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed; the elements of a vector<int>
    // are separate objects.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it. Everything else is captured
        // by reference and lives until the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                std::string error;
                // Shifts the sizes so that threads in the same round use different ones: in round
                // 1 thread 0 takes index 1 (SIZE 2) and thread 3 index 0 (SIZE 1).
                const int i = (t + round) % 4;
                if (compiler.Compile(sized, GlslCompiler::Compute, error, {{"SIZE", std::to_string(i + 1)}}) !=
                    expected[static_cast<std::size_t>(i)]) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// The cache folder: a module is kept by its text, kind and macros, served from there afterwards
// (the stored words come back even when they are not what the text compiles to), and a file that
// does not hold a valid entry is compiled again and replaced. Failed compiles leave nothing.
TEST(GlslCompiler, ModulesAreKeptInTheCacheFolderByTheirInputs) {
    TestSupport::TempDir dir;
    const auto folder = dir.path() / "glsl";
    GlslCompiler::SetCacheFolder(folder);
    GlslCompiler compiler;
    const auto files = [&] {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // The error_code overload makes a folder that does not exist yet an empty list instead of
        // an exception.
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            out.push_back(e.path());
        }
        return out;
    };
    std::string error;
    const std::vector<u32> clear = compiler.Compile(kClearVertex, GlslCompiler::Vertex, error);
    ASSERT_FALSE(clear.empty()) << error;
    ASSERT_EQ(files().size(), 1u);
    const auto entry = files().front();
    EXPECT_EQ(entry.extension(), ".spv");
    // The untouched entry, from which the altered files below are made and against which the
    // repaired ones are compared.
    const std::string stored = TestSupport::TempDir::Read(entry);

    // Other words under the same header are what the next compile gives.
    const std::vector<u32> probe = compiler.Compile(kSplashProbe, GlslCompiler::Fragment, error);
    ASSERT_FALSE(probe.empty());
    ASSERT_EQ(files().size(), 2u);
    const auto rewrite = [&](const std::string& bytes) { std::ofstream(entry, std::ios::binary) << bytes; };
    std::string swapped = stored.substr(0, 32);
    // The first 32 bytes are the header, and its word 6 is the number of module words after it. It
    // has to match the new payload, or the entry would count as damaged.
    reinterpret_cast<u32*>(swapped.data())[6] = static_cast<u32>(probe.size());
    swapped.append(reinterpret_cast<const char*>(probe.data()), probe.size() * 4);
    rewrite(swapped);
    // The vertex source cannot compile to the fragment shader's words, so getting them proves that
    // the file was read.
    EXPECT_EQ(compiler.Compile(kClearVertex, GlslCompiler::Vertex, error), probe) << "served from the cache";

    struct Case {
        const char* name;
        std::string bytes;
    } damaged[] = {
        {"cut short", stored.substr(0, stored.size() - 4)},
        {"longer", stored + "xxxx"},
        {"another version", [&] {
             std::string b = stored;
             b[4] = 9;
             return b;
         }()},
        {"empty", ""},
    };
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.name);
        rewrite(c.bytes);
        EXPECT_EQ(compiler.Compile(kClearVertex, GlslCompiler::Vertex, error), clear);
        // The file must be whole again, not merely passed over, or every later compile would have
        // to repeat the work.
        EXPECT_EQ(TestSupport::TempDir::Read(entry), stored) << "replaced by the fresh compile";
    }

    // Each of kind and macros makes an entry of its own; a failure makes none.
    EXPECT_TRUE(compiler.Compile(kClearVertex, GlslCompiler::Fragment, error).empty());
    const std::string sized = "#version 460\nlayout(local_size_x = SIZE) in;\nvoid main() {}\n";
    EXPECT_NE(compiler.Compile(sized, GlslCompiler::Compute, error, {{"SIZE", "8"}}),
              compiler.Compile(sized, GlslCompiler::Compute, error, {{"SIZE", "64"}}));
    // The clear shader, the splash probe and one entry for each SIZE; the failed fragment compile
    // added none.
    EXPECT_EQ(files().size(), 4u);

    // A folder that cannot be made costs the compile only.
    dir.Write("blocked", "a file");
    GlslCompiler::SetCacheFolder(dir.path() / "blocked" / "glsl");
    EXPECT_EQ(compiler.Compile(kClearVertex, GlslCompiler::Vertex, error), clear);
    // Lets go of the temporary path, which would otherwise stay set for later tests in this
    // process.
    GlslCompiler::SetCacheFolder({});
}

} // namespace
