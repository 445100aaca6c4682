#pragma once
// Cache files built byte by byte, independent of the cache's own writer, and payloads that look
// like the modules the cache holds.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace CacheTest {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline const std::string kHeader("ZPSC\x03\x00\x00\x00\x05\x00\x00\x00", 12);

struct Raw {
    u64 id = 0;
    u64 aux = 0;
    u32 kind = 0;
    u32 sub = 0;
    u32 raw_size = 0;
    std::string stored;
    // When set, written in place of stored.size() (a length that lies).
    long long stored_size_field = -1;
};

std::string Le32(u32 v);
std::string Le64(u64 v);
std::string Encode(const Raw& r);
// The header followed by the records.
std::string File(const std::vector<Raw>& records);
std::string Zstd(const std::string& raw);
// A record of kind 0 or 1 holding `payload` compressed without dictionary.
Raw Compressed(u32 kind, u64 id, const std::string& payload, u64 aux = 0, u32 sub = 0);
std::string Pairs(const std::vector<std::pair<u64, u64>>& pairs);
std::string Words(const std::vector<u64>& words);

// A module-like payload: a fixed preamble, then words varying with `seed`, `words` long.
std::vector<u32> Module(u32 seed, std::size_t words);
std::string AsBytes(const std::vector<u32>& words);

// The records of a file as a simple walk sees them: {kind, sub, record offset}.
struct Seen {
    u32 kind;
    u32 sub;
    u64 offset;
    u64 id;
};
std::vector<Seen> Walk(const std::string& file);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

} // namespace CacheTest
