// gcn_run FILE.json: runs one GCN program on the machine's Vulkan device through the test harness
// and prints what it wrote afterwards, so that a program can be tried and checked by hand.
//
// Input (every field but "words" optional; numbers may also be hex strings):
//   {"stage": "compute",                 "compute" (default), "vertex" or "pixel"
//    "words": ["be840380", ...],         instruction words
//    "pgm_rsrc1": 0, "pgm_rsrc2": 0,     stage registers; pixel stage also
//    "ps_input_ena": 2, "ps_input_addr": 0, "ps_input_cntl": [0, 1, ...], "col_format": 9,
//    "target_class": [0, ...],           colour targets' classes: 0 float, 1 uint, 2 sint
//    "num_threads": [1, 1, 1], "groups": [1, 1, 1],   compute stage
//    "vertices": 1,                      vertex stage: the draw's vertex count
//    "fetch": ["c0840300", ...],         vertex stage: the fetch shader s_swappc_b64 calls
//    "target": {"width": 4, "height": 4},  pixel stage: the render target read back
//    "user_sgprs": [4096, 0, ...],       s0.. at launch
//    "uniform": [...],                   the stage's uniform dwords (default: the constant
//                                        windows copied from the buffers as the draw path does)
//    "slots": [{"dim": 1, "num_class": 0, ...}],  slot entries after the images' and samplers'
//    "images": [{"sgpr": 4, "slot": {...}, "format": "rgba32f", "width": 4, "height": 4,
//                "layers": 1, "levels": 1, "array_index": 0, "storage": false, "dwords": [...]}],
//    "samplers": [{"sgpr": 12, "slot": {...}, "filter": "nearest", "mipmap": "nearest"}],
//                                        with "table_offset": N an image's T# or a sampler's S#
//                                        is at byte N of the table s[sgpr:sgpr+1] points to
//                                        (in "buffers"), as games hand them
//    "buffers": [{"address": 4096, "dwords": [...]} or {"address": 8192, "bytes": "00ff..."}]}
// A pixel program runs with these presets unless the file names them: ps_input_ena 2 (PERSP_CENTER,
// i and j in v0 and v1), ps_input_cntl[k] = k (attribute k from location k), col_format 9
// (32_ABGR for target 0), a 4x4 target. What the rasteriser hands it is described with
// TestSupport::GcnPixelTarget.
// Output: {"error": "", "buffers": [{"address": 4096, "dwords": ["deadbeef", ...]}, ...],
// "images": [{"dwords": [...]}], "target": {"width": 4, "height": 4, "rows": [[4 dwords per
// texel], ...]}, "exports": {"locations": [0, ...], "vertices": [{"position": [4 dwords],
// "params": [[4 dwords] per location]}, ...]}}; the exports are a vertex program's, every
// vertex's exported position and parameters. Exit status: 0 when the program ran, 1 when it did not, 2 for unusable input,
// 77 when the machine has no device to run it on.
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/gcn/gcn_image_runner.h"
#include "support/gcn/gcn_runner.h"

namespace {

using nlohmann::json;

constexpr int kRan = 0, kFailed = 1, kBadInput = 2, kNoDevice = 77;

u64 Number(const json& v) {
    if (v.is_string()) {
        return std::stoull(v.get<std::string>(), nullptr, 16);
    }
    return v.get<u64>();
}

u32 Word(const json& v) {
    const u64 n = Number(v);
    if (n > 0xFFFFFFFFu) {
        throw std::invalid_argument(fmt::format("{} does not fit 32 bits", n));
    }
    return static_cast<u32>(n);
}

u32 WordField(const json& in, const char* key, u32 fallback) {
    return in.contains(key) ? Word(in.at(key)) : fallback;
}

std::vector<u32> Words(const json& in, const char* key) {
    std::vector<u32> out;
    if (in.contains(key)) {
        for (const json& v : in.at(key)) {
            out.push_back(Word(v));
        }
    }
    return out;
}

// Fills the first entries of `out` from the list `key`; more entries than `out` has are refused.
template <typename T, size_t N>
void Fixed(const json& in, const char* key, T (&out)[N]) {
    const std::vector<u32> v = Words(in, key);
    if (v.size() > N) {
        throw std::invalid_argument(fmt::format("\"{}\" has {} entries, at most {}", key, v.size(), N));
    }
    for (size_t i = 0; i < v.size(); ++i) {
        out[i] = static_cast<T>(v[i]);
    }
}

template <typename T, size_t N>
void Fixed(const json& in, const char* key, std::array<T, N>& out) {
    T plain[N];
    std::copy(out.begin(), out.end(), plain);
    Fixed(in, key, plain);
    std::copy(plain, plain + N, out.begin());
}

std::vector<u8> HexBytes(const std::string& text) {
    if (text.size() % 2 != 0) {
        throw std::invalid_argument("\"bytes\" needs an even number of hex digits");
    }
    std::vector<u8> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// "bytes" as hex digits, else "dwords".
std::vector<u8> Data(const json& in) {
    if (in.contains("bytes")) {
        return HexBytes(in.at("bytes").get<std::string>());
    }
    return TestSupport::DwordBytes(Words(in, "dwords"));
}

u8 Byte(const json& in, const char* key) {
    const u32 v = WordField(in, key, 0);
    if (v > 0xFF) {
        throw std::invalid_argument(fmt::format("\"{}\" is {}, at most 255", key, v));
    }
    return static_cast<u8>(v);
}

std::optional<u32> TableOffset(const json& in) {
    return in.contains("table_offset") ? std::optional<u32>(Word(in.at("table_offset"))) : std::nullopt;
}

Gcn::SlotSpec Slot(const json& in) {
    Gcn::SlotSpec s;
    s.dim = in.contains("dim") ? Byte(in, "dim") : s.dim;
    s.numClass = Byte(in, "num_class");
    s.unnormalized = Byte(in, "unnormalized");
    s.degamma = Byte(in, "degamma");
    s.srgb = Byte(in, "srgb");
    s.depthResolve = Byte(in, "depth_resolve");
    s.forceUint = Byte(in, "force_uint");
    s.hasFormat = Byte(in, "has_format");
    s.dataFormat = Byte(in, "data_format");
    s.numFormat = Byte(in, "num_format");
    const u32 swizzle = WordField(in, "swizzle", 0);
    if (swizzle > 0xFFFF) {
        throw std::invalid_argument("\"swizzle\" does not fit 16 bits");
    }
    s.swizzle = static_cast<u16>(swizzle);
    s.special = Byte(in, "special");
    return s;
}

struct Named {
    const char* name;
    int value;
};

template <size_t N>
int Choice(const json& in, const char* key, const Named (&table)[N], int fallback) {
    if (!in.contains(key)) {
        return fallback;
    }
    const std::string text = in.at(key).get<std::string>();
    for (const Named& n : table) {
        if (text == n.name) {
            return n.value;
        }
    }
    std::string names;
    for (const Named& n : table) {
        names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", n.name);
    }
    throw std::invalid_argument(fmt::format("\"{}\" is \"{}\", not one of {}", key, text, names));
}

constexpr Named kStages[] = {{"compute", static_cast<int>(Gcn::Stage::Compute)},
                             {"vertex", static_cast<int>(Gcn::Stage::Vertex)},
                             {"pixel", static_cast<int>(Gcn::Stage::Pixel)}};
// The formats the image runner accepts.
constexpr Named kFormats[] = {{"rgba32f", VK_FORMAT_R32G32B32A32_SFLOAT}, {"rgba32ui", VK_FORMAT_R32G32B32A32_UINT},
                              {"rgba32i", VK_FORMAT_R32G32B32A32_SINT},   {"rgba8", VK_FORMAT_R8G8B8A8_UNORM},
                              {"r32f", VK_FORMAT_R32_SFLOAT},             {"r32ui", VK_FORMAT_R32_UINT}};
constexpr Named kFilters[] = {{"nearest", VK_FILTER_NEAREST}, {"linear", VK_FILTER_LINEAR}};
constexpr Named kMipmaps[] = {{"nearest", VK_SAMPLER_MIPMAP_MODE_NEAREST}, {"linear", VK_SAMPLER_MIPMAP_MODE_LINEAR}};

TestSupport::GcnImageProgram Parse(const json& in) {
    TestSupport::GcnImageProgram p;
    p.stage = static_cast<Gcn::Stage>(Choice(in, "stage", kStages, static_cast<int>(Gcn::Stage::Compute)));
    TestSupport::GcnProgram& program = p.program;
    program.code = Words(in, "words");
    program.pgmRsrc1 = WordField(in, "pgm_rsrc1", 0);
    program.pgmRsrc2 = WordField(in, "pgm_rsrc2", 0);
    Fixed(in, "num_threads", program.numThreads);
    Fixed(in, "groups", program.groups);
    program.userSgprs = Words(in, "user_sgprs");
    program.uniform = Words(in, "uniform");
    if (in.contains("slots")) {
        for (const json& s : in.at("slots")) {
            program.slots.push_back(Slot(s));
        }
    }
    if (in.contains("buffers")) {
        for (const json& b : in.at("buffers")) {
            program.buffers.push_back({Number(b.at("address")), Data(b)});
        }
    }
    p.vertices = WordField(in, "vertices", 1);
    p.fetch = Words(in, "fetch");
    p.captureExports = p.stage == Gcn::Stage::Vertex;
    // A run by hand is small; larger counts only make the device time out.
    if (p.vertices == 0 || p.vertices > 65536) {
        throw std::invalid_argument(fmt::format("\"vertices\" is {}, 1 to 65536", p.vertices));
    }
    for (const u32 g : program.groups) {
        if (g == 0 || g > 65535) {
            throw std::invalid_argument(fmt::format("\"groups\" has {}, each 1 to 65535", g));
        }
    }

    const bool pixel = p.stage == Gcn::Stage::Pixel;
    p.psInputEna = WordField(in, "ps_input_ena", pixel ? 1u << 1 : 0);
    p.psInputAddr = WordField(in, "ps_input_addr", 0);
    if (pixel) {
        for (u32 k = 0; k < p.psInputCntl.size(); ++k) {
            p.psInputCntl[k] = k;
        }
    }
    Fixed(in, "ps_input_cntl", p.psInputCntl);
    p.colFormat = WordField(in, "col_format", pixel ? 9 : 0);
    Fixed(in, "target_class", p.targetClass);
    if (pixel) {
        const json target = in.value("target", json::object());
        p.target = TestSupport::GcnPixelTarget{WordField(target, "width", 4), WordField(target, "height", 4)};
    }

    if (in.contains("images")) {
        for (const json& i : in.at("images")) {
            TestSupport::GcnImage image;
            image.sgpr = WordField(i, "sgpr", 0);
            image.tableOffset = TableOffset(i);
            image.spec = Slot(i.value("slot", json::object()));
            image.format = static_cast<VkFormat>(Choice(i, "format", kFormats, VK_FORMAT_R32G32B32A32_SFLOAT));
            image.width = WordField(i, "width", 1);
            image.height = WordField(i, "height", 1);
            image.layers = WordField(i, "layers", 1);
            image.levels = WordField(i, "levels", 1);
            image.arrayIndex = WordField(i, "array_index", 0);
            image.storage = i.value("storage", false);
            image.texels = Data(i);
            if (image.width == 0 || image.height == 0 || image.layers == 0 || image.levels == 0 ||
                image.width > 4096 || image.height > 4096 || image.layers > 64 || image.levels > 13) {
                throw std::invalid_argument(fmt::format("image of {}x{}, {} layers, {} levels: each at least 1 and "
                                                        "at most 4096 (sides), 64 (layers), 13 (levels)",
                                                        image.width, image.height, image.layers, image.levels));
            }
            p.images.push_back(std::move(image));
        }
    }
    if (in.contains("samplers")) {
        for (const json& s : in.at("samplers")) {
            TestSupport::GcnSampler sampler;
            sampler.sgpr = WordField(s, "sgpr", 0);
            sampler.tableOffset = TableOffset(s);
            sampler.spec = Slot(s.value("slot", json::object()));
            sampler.filter = static_cast<VkFilter>(Choice(s, "filter", kFilters, VK_FILTER_NEAREST));
            sampler.mipmap = static_cast<VkSamplerMipmapMode>(Choice(s, "mipmap", kMipmaps, 0));
            sampler.arrayIndex = WordField(s, "array_index", 0);
            p.samplers.push_back(sampler);
        }
    }
    return p;
}

json HexDwords(const std::vector<u8>& bytes) {
    json dwords = json::array();
    for (u64 at = 0; at + 4 <= bytes.size(); at += 4) {
        u32 v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        dwords.push_back(fmt::format("{:08x}", v));
    }
    return dwords;
}

json Output(const TestSupport::GcnImageProgram& p, const TestSupport::GcnImageRun& result) {
    const TestSupport::GcnRun& run = result.run;
    json out;
    out["error"] = run.error;
    out["buffers"] = json::array();
    for (const TestSupport::GcnBuffer& b : run.buffers) {
        json entry = {{"address", b.address}, {"dwords", HexDwords(b.bytes)}};
        if (b.bytes.size() % 4 != 0) {
            std::string tail;
            for (u64 at = b.bytes.size() / 4 * 4; at < b.bytes.size(); ++at) {
                tail += fmt::format("{:02x}", b.bytes[at]);
            }
            entry["tail_bytes"] = tail;
        }
        out["buffers"].push_back(std::move(entry));
    }
    if (!result.images.empty()) {
        out["images"] = json::array();
        for (const std::vector<u8>& image : result.images) {
            out["images"].push_back({{"dwords", HexDwords(image)}});
        }
    }
    if (p.target && !result.target.empty()) {
        const u64 rowBytes = u64{p.target->width} * 16;
        json rows = json::array();
        for (u64 at = 0; at + rowBytes <= result.target.size(); at += rowBytes) {
            rows.push_back(HexDwords({result.target.begin() + at, result.target.begin() + at + rowBytes}));
        }
        out["target"] = {{"width", p.target->width}, {"height", p.target->height}, {"rows", rows}};
    }
    if (p.captureExports && run.dispatched) {
        const auto hex = [](const std::array<u32, 4>& v) {
            return HexDwords(TestSupport::DwordBytes({v.begin(), v.end()}));
        };
        json vertices = json::array();
        for (const TestSupport::GcnVertexExports::Vertex& v : result.exports.vertices) {
            json params = json::array();
            for (const std::array<u32, 4>& param : v.params) {
                params.push_back(hex(param));
            }
            vertices.push_back({{"position", hex(v.position)}, {"params", params}});
        }
        out["exports"] = {{"locations", result.exports.locations}, {"vertices", vertices}};
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.json\n", argv[0]);
        return kBadInput;
    }
    TestSupport::GcnImageProgram program;
    try {
        std::ifstream file(argv[1]);
        if (!file) {
            std::fprintf(stderr, "cannot open %s\n", argv[1]);
            return kBadInput;
        }
        program = Parse(json::parse(file));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return kBadInput;
    }
    // Compute programs without images keep the plain runner and its larger guest memory.
    TestSupport::GcnImageRun result;
    if (program.stage == Gcn::Stage::Compute && program.images.empty() && program.samplers.empty()) {
        result.run = TestSupport::RunGcnProgram(program.program);
    } else {
        result = TestSupport::RunGcnImageProgram(program);
    }
    std::printf("%s\n", Output(program, result).dump(2).c_str());
    if (result.run.dispatched) {
        return kRan;
    }
    std::string why;
    if (!TestSupport::GcnDeviceAvailable(&why)) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return kNoDevice;
    }
    return kFailed;
}
