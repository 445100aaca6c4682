#pragma once
// The one 64-bit content hash of the GPU side, chosen once per process: a four-lane hash on the
// processor's AES round where it has one, XXH3-64 otherwise. The two give different values, so
// files keyed by these hashes name the implementation ("-hash2-aes" / "-hash2-xxh").
#include <cstddef>
#include <cstdint>

namespace Zeph::PieceHash {

// Makes the choice on the first call (thread-safe) and returns true for the AES implementation.
bool SelectImplementation();
// "-hash2-aes" or "-hash2-xxh", for cache file names.
const char* FileSuffix();

// The process-wide hash of a piece of memory; always odd.
std::uint64_t HashPiece(const void* data, std::size_t len);
// Copies len bytes from src to dst and returns HashPiece of them.
std::uint64_t CopyAndHashPiece(void* dst, const void* src, std::size_t len);
// AesHash with the AES implementation, else plain XXH3-64 (not made odd).
std::uint64_t Hash64(const void* data, std::size_t len);
// fmix64(AesHash ^ seed) with the AES implementation, else XXH3-64 with the seed.
std::uint64_t Hash64Seeded(const void* data, std::size_t len, std::uint64_t seed);
// Copies and re-hashes the 512-byte pieces whose bit (index mod 32) is set in mask, keeps the
// caller's values of the others, and combines all piece values. AES implementation only.
std::uint64_t CopyAndHashPieces(void* dst, const void* src, std::size_t len, std::uint64_t* piece_hashes,
                                std::uint32_t mask);

// The two implementations, callable directly whatever the choice (AesHash needs the instruction).
std::uint64_t AesHash(const void* data, std::size_t len);
std::uint64_t AesCopyAndHash(void* dst, const void* src, std::size_t len);
std::uint64_t XxhHash(const void* data, std::size_t len);
std::uint64_t XxhCopyAndHash(void* dst, const void* src, std::size_t len);

// The published rapidhash, version 3, with its default secrets.
std::uint64_t RapidHash(const void* data, std::size_t len, std::uint64_t seed);

inline constexpr std::size_t kPieceSize = 512;
// CopyAndHashPieces of nothing: RapidHash of no bytes with seed 0, made odd.
inline constexpr std::uint64_t kEmptyPiecesHash = 0x338dc4be2cecdafull;

namespace Testing {
// Overrides the choice for the rest of the process (tests of both implementations).
void ForceImplementationForTest(bool aes);
} // namespace Testing

} // namespace Zeph::PieceHash
