#pragma once
// The prompt cache file: a copy of the game's UI archive, then one "ZP_PROMPTS" record with the
// prompt textures (native and Xbox chains), their label regions and the prompt texts, then the 51
// rewritten mesh records. Written by the variant builder, checked whole before it is used.
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "game/prompts/texture_intake.h"
#include "orbis/common/types.h"

namespace Zeph::PromptModels {

constexpr u32 kCacheVersion = 8;
constexpr u32 kCacheTextures = 20;
constexpr u32 kCacheTexts = 2;
constexpr u32 kCacheMeshRecords = 51;
// The most the game allows its UI archive in memory.
constexpr u64 kCacheBudget = 0x2800000;
constexpr u32 kLabelColour1 = 0x070707;
constexpr u32 kLabelColour2 = 0xD3D9DB;

struct CacheText {
    std::string textId;
    std::string xboxLabel;
    std::string binding;
};

// The ZP_PROMPTS payload: header, texture entries each followed by its regions, the texts, then
// every non-empty image at a 16-byte boundary.
std::vector<u8> WriteCachePayload(const std::vector<TextureVariant>& textures, const std::vector<CacheText>& texts);

struct CacheTexture {
    std::string name;
    u32 width = 0;
    u32 height = 0;
    u32 mipCount = 0;
    u32 flags = 0;
    u32 imageSize = 0;  // of each of the two chains
    u32 baseOffset = 0; // into CacheContents::payload
    u32 xboxOffset = 0;
    std::vector<TextureRegion> regions;
};

struct CacheContents {
    std::vector<u8> payload;
    u32 labelColour1 = 0;
    u32 labelColour2 = 0;
    std::vector<CacheTexture> textures;
    std::vector<CacheText> texts;
    std::set<std::string> meshGroups; // "MG_<hash>_0" of every variant record
};

// Tests' reader of the cache at `path` for a source archive of `source_size` bytes; false for a
// missing, unreadable or malformed file, with `out` then left empty. The run-time load reads the
// file itself, to compare its copy of the source, and checks the bytes with ParseCache.
bool ReadCacheForTest(const std::filesystem::path& path, u64 source_size, CacheContents& out);
// The same checks on the file's bytes.
bool ParseCache(std::span<const u8> file, u64 source_size, CacheContents& out);

} // namespace Zeph::PromptModels
