/*
 * Walks an archive's records in file order while a stack tracks the open groups, then links
 * submeshes to materials by name. The linking waits for the end of the walk, so a group may name a
 * material or model whose record comes later. WalkWad appends to the scan it is given; ScanWad
 * supplies an empty one and keeps the file mapped in it.
 */
#include "gpu/aot/wad_scan.h"

#include <string_view>

namespace Gpu::Aot {

namespace {

// Kind and size take the first 8 bytes, so the name fills the rest of the 64-byte header.
constexpr std::uint64_t kNameBytes = 56;

struct GroupFrame {
    std::vector<std::string> members;
    bool modelGroup = false;
};

struct ModelSource {
    std::string name;
    std::vector<WadSubmesh> submeshes;
};

// What the walk gathers for Join. materialNames grows in step with scan.materials, and models in
// the order later used for scan.layouts, so an index found by name here is valid there too.
struct Walk {
    std::vector<GroupFrame> open;
    std::vector<GroupFrame> modelGroups; // in the order they closed
    std::vector<std::string> materialNames;
    std::vector<ModelSource> models;
};

// Names to the index of their first occurrence.
template <typename Items, typename NameOf>
std::unordered_map<std::string_view, std::uint32_t> FirstIndexByName(const Items& items, NameOf nameOf) {
    std::unordered_map<std::string_view, std::uint32_t> map;
    map.reserve(items.size());
    for (std::uint32_t i = 0; i < items.size(); ++i) {
        // try_emplace leaves an existing entry alone: names A, B, A give A 0 and B 1. The keys are
        // views into the items' strings, which must stay unchanged while the map is in use.
        map.try_emplace(nameOf(items[i]), i);
    }
    return map;
}

void Join(Walk& walk, WadScan& scan) {
    const auto materials = FirstIndexByName(walk.materialNames, [](const std::string& n) -> std::string_view { return n; });
    const auto models = FirstIndexByName(walk.models, [](const ModelSource& m) -> std::string_view { return m.name; });
    std::vector<std::uint32_t> groupMaterials;
    for (const GroupFrame& group : walk.modelGroups) {
        groupMaterials.clear();
        // A submesh's material number counts the group's material members in order, not
        // scan.materials. If the members are a material stored at 7, a model and a material stored
        // at 2, the list is {7, 2}, and submesh material 1 binds to 2.
        for (const std::string& member : group.members) {
            if (const auto found = materials.find(member); found != materials.end()) {
                groupMaterials.push_back(found->second);
            }
        }
        // A second pass is needed because a model may be listed before the materials it uses. A
        // model named by two groups is bound once for each, with that group's materials.
        for (const std::string& member : group.members) {
            const auto found = models.find(member);
            if (found == models.end()) {
                continue;
            }
            const auto& submeshes = walk.models[found->second].submeshes;
            for (std::uint32_t i = 0; i < submeshes.size(); ++i) {
                const std::uint32_t m = submeshes[i].material;
                Require(m < groupMaterials.size(), "Submesh material index outside model list");
                scan.bindings.push_back({found->second, i, groupMaterials[m]});
            }
        }
    }
    scan.layouts.reserve(walk.models.size());
    // The streams are moved out only now, after the bindings have read the submeshes. Models of
    // equal name each keep a layout, so binding indices stay aligned.
    for (ModelSource& model : walk.models) {
        auto& layout = scan.layouts.emplace_back();
        layout.reserve(model.submeshes.size());
        for (WadSubmesh& submesh : model.submeshes) {
            layout.push_back(std::move(submesh.streams));
        }
    }
}

} // namespace

void WalkWad(std::span<const std::uint8_t> bytes, const VertexFormatWords& formats, WadScan& scan) {
    const std::uint64_t size = bytes.size();
    Walk walk;
    WadRecord record;
    for (std::uint64_t offset = 0; offset < size;) {
        Require(size - offset >= kWadHeaderBytes);
        const auto kind = static_cast<WadRecordKind>(ReadLe<std::uint32_t>(bytes, offset));
        const std::uint64_t declared = ReadLe<std::uint32_t>(bytes, offset + 4);
        // A record of kind 0 is a bare header, whatever its size field says.
        const std::uint64_t payload = static_cast<std::uint32_t>(kind) == 0 ? 0 : declared;
        // The check above guarantees room for the header, so this subtraction cannot wrap.
        Require(payload <= size - offset - kWadHeaderBytes);
        ++scan.recordCount;
        record.header = offset;
        record.payloadSize = payload;
        ReadFixedString(bytes, record.name, offset + 8, kNameBytes);

        // A kind without a case here is not an error: the record is counted and stepped over by
        // its size.
        switch (kind) {
        case WadRecordKind::GroupBegin:
            walk.open.emplace_back();
            break;
        case WadRecordKind::Member:
            if (payload == 0 && !walk.open.empty()) {
                walk.open.back().members.push_back(record.name);
            }
            break;
        case WadRecordKind::Material:
            scan.materials.push_back(ReadMaterial(bytes, record));
            walk.materialNames.push_back(record.name);
            break;
        case WadRecordKind::ProgramSet:
            ReadProgramSet(bytes, record, formats, scan.pairs);
            break;
        case WadRecordKind::GroupEnd:
            Require(!walk.open.empty(), "Unbalanced WAD group end");
            // Only groups marked by a version 2 mesh record are kept for Join. The frame is moved
            // out before the pop destroys it, and inner groups are stored before the groups around
            // them.
            if (walk.open.back().modelGroup) {
                walk.modelGroups.push_back(std::move(walk.open.back()));
            }
            walk.open.pop_back();
            break;
        case WadRecordKind::MeshGroup: {
            MeshGroupSource source = ReadMeshGroupSource(bytes, record);
            if (source.version == 2) {
                Require(!walk.open.empty(), "Unsupported model/geometry source version");
                walk.open.back().modelGroup = true;
            } else {
                walk.models.push_back({record.name, std::move(source.submeshes)});
            }
            break;
        }
        case WadRecordKind::Texture:
            if (payload >= 4) {
                if (auto texture = ReadTexture(bytes, record)) {
                    scan.textures.insert_or_assign(record.name, *texture);
                }
            }
            break;
        }
        offset += kWadHeaderBytes + payload;
        // Records start at multiples of 16: one at 0 with 20 payload bytes ends at 84, and the
        // next starts at 96. After the last record this may pass the file's end, which simply ends
        // the loop.
        offset = (offset + 15) & ~std::uint64_t{15};
    }
    Require(walk.open.empty(), "Unbalanced WAD group start");
    Join(walk, scan);
}

void ScanWad(WadScan& scan, const std::filesystem::path& path, const VertexFormatWords& formats) {
    scan = WadScan{};
    scan.file = std::make_unique<MappedFile>(path);
    WalkWad(scan.file->bytes(), formats, scan);
}

} // namespace Gpu::Aot
