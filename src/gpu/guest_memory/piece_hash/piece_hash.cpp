/*
 * Hashes memory to 64 bits, copying it in the same call where asked, with one of two
 * implementations that give different values. SelectImplementation asks CPUID once and stores the
 * matching functions in g_choice; HashPiece and CopyAndHashPiece go through those pointers, while
 * Hash64, Hash64Seeded and CopyAndHashPieces branch on the AES flag. AesLanes does the AES work
 * with and without a copy, so both forms agree on the same bytes. RapidHash does not depend on the
 * choice and folds a list of piece values into one.
 */
#include "gpu/guest_memory/piece_hash/piece_hash.h"

#include <atomic>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>

#include <xxhash.h>

namespace Zeph::PieceHash {
namespace {

using u64 = std::uint64_t;
using HashFn = u64 (*)(const void*, std::size_t);
using CopyFn = u64 (*)(void*, const void*, std::size_t);

u64 Fmix64(u64 x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// ---- AES lanes ----

#define ZEPH_AES_TARGET __attribute__((target("aes,sse2")))

struct Lanes {
    __m128i l[4];
};

// These start values are part of the hash: with others, values stored earlier under the same file
// suffix would no longer match.
ZEPH_AES_TARGET inline Lanes InitialLanes() {
    return {{_mm_set_epi64x(0x123456789abcdef0ll, static_cast<long long>(0xfedcba9876543210ull)),
             _mm_set_epi64x(0x243f6a8885a308d3ll, 0x13198a2e03707344ll),
             _mm_set_epi64x(static_cast<long long>(0xa4093822299f31d0ull), 0x082efa98ec4e6c89ll),
             _mm_set_epi64x(0x452821e638d01377ll, static_cast<long long>(0xbe5466cf34e90c6cull))}};
}

// The data goes in as the round key, which aesenc XORs in after its substitution and mixing steps,
// so a lane depends on the order of its blocks.
ZEPH_AES_TARGET inline void Round(Lanes& s, __m128i b0, __m128i b1, __m128i b2, __m128i b3) {
    s.l[0] = _mm_aesenc_si128(s.l[0], b0);
    s.l[1] = _mm_aesenc_si128(s.l[1], b1);
    s.l[2] = _mm_aesenc_si128(s.l[2], b2);
    s.l[3] = _mm_aesenc_si128(s.l[3], b3);
}

// A tail is padded with zeros, so one zero byte and two zero bytes leave the same lanes; XORing in
// n tells them apart.
ZEPH_AES_TARGET inline u64 Merge(const Lanes& s, std::size_t n) {
    const __m128i m = _mm_aesenc_si128(_mm_aesenc_si128(s.l[0], s.l[1]), _mm_aesenc_si128(s.l[2], s.l[3]));
    const u64 lo = static_cast<u64>(_mm_cvtsi128_si64(m));
    const u64 hi = static_cast<u64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(m, m)));
    return lo ^ hi ^ static_cast<u64>(n);
}

// The lanes merged over [src, src + n), copied to dst on the way when dst is not null.
ZEPH_AES_TARGET u64 AesLanes(void* dst, const void* src, std::size_t n) {
    Lanes s = InitialLanes();
    const auto* p = static_cast<const std::uint8_t*>(src);
    auto* d = static_cast<std::uint8_t*>(dst);
    std::size_t left = n;
    // The store and the round use the same loaded registers, so the hash describes the bytes put
    // in dst even if src changes meanwhile.
    while (left >= 64) {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        if (d) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), b0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), b2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), b3);
            d += 64;
        }
        Round(s, b0, b1, b2, b3);
        p += 64;
        left -= 64;
    }
    // For n = 100 the loop does one full block, and the other 36 bytes are followed by 28 zeros
    // here. Without a remainder, as for n = 0, no padded round is run.
    if (left != 0) {
        alignas(16) std::uint8_t tail[64] = {};
        std::memcpy(tail, p, left);
        if (d) {
            // From the buffer, so that dst holds exactly the bytes that were hashed.
            std::memcpy(d, tail, left);
        }
        Round(s, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)),
              _mm_load_si128(reinterpret_cast<const __m128i*>(tail + 16)),
              _mm_load_si128(reinterpret_cast<const __m128i*>(tail + 32)),
              _mm_load_si128(reinterpret_cast<const __m128i*>(tail + 48)));
    }
    return Merge(s, n);
}

// ---- the choice ----

struct Choice {
    std::atomic<HashFn> hash{nullptr};
    std::atomic<CopyFn> copy{nullptr};
    std::atomic<bool> aes{false};
};
Choice g_choice;

// The flag goes last with release order, so a thread that acquires it from this store also sees
// both pointers.
void Store(bool aes) {
    g_choice.hash.store(aes ? &AesHash : &XxhHash, std::memory_order_relaxed);
    g_choice.copy.store(aes ? &AesCopyAndHash : &XxhCopyAndHash, std::memory_order_relaxed);
    g_choice.aes.store(aes, std::memory_order_release);
}

// Leaf 1 reports the AES instructions in ECX bit 25. A processor without that leaf counts as
// having none.
bool CpuHasAes() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(1, 0, &a, &b, &c, &d)) {
        return false;
    }
    return (c & (1u << 25)) != 0;
}

inline bool UseAes() {
    SelectImplementation();
    return g_choice.aes.load(std::memory_order_acquire);
}

// ---- rapidhash ----

constexpr u64 kSecret[8] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull, 0x4b33a62ed433d4a3ull,
                            0x4d5a2da51de1aa47ull, 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                            0x90ed1765281c388cull, 0xaaaaaaaaaaaaaaaaull};

inline void Mum(u64* a, u64* b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(*a) * *b;
    *a = static_cast<u64>(r);
    *b = static_cast<u64>(r >> 64);
}
inline u64 Mix(u64 a, u64 b) {
    Mum(&a, &b);
    return a ^ b;
}
inline u64 R64(const std::uint8_t* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}
inline u64 R32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

bool SelectImplementation() {
    // The initialiser runs once, and threads arriving meanwhile wait for it. The result is read
    // from g_choice, not from the static, so that a choice forced later by a test is reported too.
    static const bool made = [] {
        Store(CpuHasAes());
        return true;
    }();
    (void)made;
    return g_choice.aes.load(std::memory_order_acquire);
}

const char* FileSuffix() {
    return SelectImplementation() ? "-hash2-aes" : "-hash2-xxh";
}

u64 HashPiece(const void* data, std::size_t len) {
    SelectImplementation();
    return g_choice.hash.load(std::memory_order_relaxed)(data, len);
}

u64 CopyAndHashPiece(void* dst, const void* src, std::size_t len) {
    SelectImplementation();
    return g_choice.copy.load(std::memory_order_relaxed)(dst, src, len);
}

u64 Hash64(const void* data, std::size_t len) {
    return UseAes() ? AesHash(data, len) : XXH3_64bits(data, len);
}

// With AES the seed goes in after the data. Fmix64 can be undone step by step, so two seeds give
// two different values for the same data. The result can be even.
u64 Hash64Seeded(const void* data, std::size_t len, u64 seed) {
    return UseAes() ? Fmix64(AesHash(data, len) ^ seed) : XXH3_64bits_withSeed(data, len, seed);
}

// Pieces with a clear mask bit are neither copied nor hashed: dst and piece_hashes must still hold
// them from an earlier call. Pieces 0 and 32 share a bit. For len = 1300 there are 3 pieces, the
// last of 276 bytes, and mask 5 renews pieces 0 and 2.
u64 CopyAndHashPieces(void* dst, const void* src, std::size_t len, u64* piece_hashes, std::uint32_t mask) {
    if (len == 0) {
        return kEmptyPiecesHash;
    }
    const bool aes = UseAes();
    const std::size_t pieces = (len + kPieceSize - 1) / kPieceSize;
    auto* d = static_cast<std::uint8_t*>(dst);
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t i = 0; i < pieces; ++i) {
        if ((mask >> (i % 32) & 1) == 0) {
            continue;
        }
        const std::size_t off = i * kPieceSize;
        const std::size_t n = len - off < kPieceSize ? len - off : kPieceSize;
        // The AES value is the raw lane merge, without the Fmix64 and forced low bit of AesHash,
        // so it cannot be exchanged with a HashPiece value.
        piece_hashes[i] = aes ? AesLanes(d + off, s + off, n) : XxhCopyAndHash(d + off, s + off, n);
    }
    return RapidHash(piece_hashes, pieces * sizeof(u64), len) | 1;
}

u64 AesHash(const void* data, std::size_t len) {
    return Fmix64(AesLanes(nullptr, data, len)) | 1;
}

u64 AesCopyAndHash(void* dst, const void* src, std::size_t len) {
    return Fmix64(AesLanes(dst, src, len)) | 1;
}

u64 XxhHash(const void* data, std::size_t len) {
    return (XXH3_64bits(data, len) ^ static_cast<u64>(len)) | 1;
}

u64 XxhCopyAndHash(void* dst, const void* src, std::size_t len) {
    if (len <= 4096) {
        // Guest memory may change under the copy: hash the bytes that were actually copied.
        alignas(64) std::uint8_t local[4096];
        std::memcpy(local, src, len);
        std::memcpy(dst, local, len);
        return XxhHash(local, len);
    }
    std::memcpy(dst, src, len);
    return XxhHash(src, len);
}

u64 RapidHash(const void* data, std::size_t len, u64 seed) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    seed ^= Mix(seed ^ kSecret[2], kSecret[1]);
    u64 a = 0;
    u64 b = 0;
    std::size_t i = len;
    // Two overlapping reads cover short inputs: 10 bytes are read as 0-7 and 2-9, 5 bytes as 0-3
    // and 1-4. For 1 to 3 bytes the first, last and middle byte are taken; an empty input leaves a
    // and b at 0 and does not touch p.
    if (len <= 16) {
        if (len >= 4) {
            seed ^= len;
            if (len >= 8) {
                a = R64(p);
                b = R64(p + len - 8);
            } else {
                a = R32(p);
                b = R32(p + len - 4);
            }
        } else if (len > 0) {
            a = (static_cast<u64>(p[0]) << 45) | p[len - 1];
            b = p[len >> 1];
        }
    } else {
        if (i > 112) {
            u64 t1 = seed, t2 = seed, t3 = seed, t4 = seed, t5 = seed, t6 = seed;
            do {
                seed = Mix(R64(p) ^ kSecret[0], R64(p + 8) ^ seed);
                t1 = Mix(R64(p + 16) ^ kSecret[1], R64(p + 24) ^ t1);
                t2 = Mix(R64(p + 32) ^ kSecret[2], R64(p + 40) ^ t2);
                t3 = Mix(R64(p + 48) ^ kSecret[3], R64(p + 56) ^ t3);
                t4 = Mix(R64(p + 64) ^ kSecret[4], R64(p + 72) ^ t4);
                t5 = Mix(R64(p + 80) ^ kSecret[5], R64(p + 88) ^ t5);
                t6 = Mix(R64(p + 96) ^ kSecret[6], R64(p + 104) ^ t6);
                p += 112;
                i -= 112;
            } while (i > 112);
            seed ^= t1 ^ t6 ^ (t2 ^ t3) ^ (t4 ^ t5);
        }
        constexpr int kTailSecret[6] = {2, 2, 1, 1, 2, 1};
        for (std::size_t k = 0; k < 6 && i > 16 * (k + 1); ++k) {
            seed = Mix(R64(p + 16 * k) ^ kSecret[kTailSecret[k]], R64(p + 16 * k + 8) ^ seed);
        }
        // These 16 bytes may reach back into bytes already mixed: with len = 120 one round of 112
        // leaves i = 8, and bytes 104-119 are read here.
        a = R64(p + i - 16) ^ i;
        b = R64(p + i - 8);
    }
    a ^= kSecret[1];
    b ^= seed;
    Mum(&a, &b);
    return Mix(a ^ kSecret[7], b ^ kSecret[1] ^ i);
}

namespace Testing {
void ForceImplementationForTest(bool aes) {
    // Makes the regular choice first; otherwise the first later call would make it and overwrite
    // the forced one.
    SelectImplementation();
    Store(aes);
}
} // namespace Testing

} // namespace Zeph::PieceHash
