/*
 * Checks the piece hashes against values worked out another way: the AES path against a software
 * cipher round built here, the XXH path against the xxhash library, and RapidHash against fixed
 * numbers. GfMul and MakeSbox feed AesEnc, AesEnc feeds ReferenceLanes, and Fmix plus a forced low
 * bit turn that into what AesHash must return. The choice between AES and XXH is state of the
 * whole process, so tests that force it hold a ForcedChoice for their scope. Where CpuAes says no,
 * the AES tests or passes are skipped.
 */
#include "gpu/guest_memory/piece_hash/piece_hash.h"

#include <array>
#include <cpuid.h>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

namespace {

using namespace Zeph::PieceHash;
using u8 = std::uint8_t;
using u64 = std::uint64_t;

// ---- a software AES round, written from the cipher's definition, to check the instruction path ----

u8 GfMul(u8 a, u8 b) {
    // Shift-and-add multiplication in GF(2^8): a doubles each turn and is XORed into r where b has
    // a set bit. GfMul(0x80, 2) skips bit 0, doubles a to 0x1b and returns 0x1b.
    u8 r = 0;
    while (b) {
        if (b & 1) {
            r ^= a;
        }
        // The cast drops bit 8, and XOR with 0x1b reduces by the AES polynomial. Bit 7 has to be
        // tested on the value before the shift.
        a = static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return r;
}

std::array<u8, 256> MakeSbox() {
    std::array<u8, 256> box{};
    for (int x = 0; x < 256; ++x) {
        u8 inv = 0;
        // Tries each y until x * y is 1. Zero has no inverse and keeps inv = 0, so box[0] is 0x63.
        for (int y = 1; y < 256 && x != 0; ++y) {
            if (GfMul(static_cast<u8>(x), static_cast<u8>(y)) == 1) {
                inv = static_cast<u8>(y);
                break;
            }
        }
        u8 s = inv;
        for (int k = 1; k <= 4; ++k) {
            // XORs in inv rotated left by k bits. For x = 1, inv is 1, s becomes 0x1f, and the
            // entry is 0x1f ^ 0x63 = 0x7c.
            s ^= static_cast<u8>((inv << k) | (inv >> (8 - k)));
        }
        box[x] = s ^ 0x63;
    }
    return box;
}

using Block = std::array<u8, 16>;

// Same result as one AESENC instruction: substitute and shift rows, mix columns, then XOR the
// round key last.
Block AesEnc(const Block& in, const Block& key) {
    // Built once, on the first call, because the inverse search is slow.
    static const std::array<u8, 256> sbox = MakeSbox();
    Block t{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // Bytes lie column by column, so row r of column c is at r + 4 * c. Row r shifts left
            // by r columns: t[1] comes from in[5].
            t[r + 4 * c] = sbox[in[r + 4 * ((c + r) % 4)]];
        }
    }
    Block out{};
    for (int c = 0; c < 4; ++c) {
        const u8* a = &t[4 * c];
        out[4 * c + 0] = GfMul(a[0], 2) ^ GfMul(a[1], 3) ^ a[2] ^ a[3];
        out[4 * c + 1] = a[0] ^ GfMul(a[1], 2) ^ GfMul(a[2], 3) ^ a[3];
        out[4 * c + 2] = a[0] ^ a[1] ^ GfMul(a[2], 2) ^ GfMul(a[3], 3);
        out[4 * c + 3] = GfMul(a[0], 3) ^ a[1] ^ a[2] ^ GfMul(a[3], 2);
    }
    for (int i = 0; i < 16; ++i) {
        out[i] ^= key[i];
    }
    return out;
}

// The high half comes first in the arguments but last in memory: lo fills bytes 0 to 7, hi bytes 8
// to 15.
Block LaneOf(u64 hi, u64 lo) {
    Block b{};
    std::memcpy(b.data(), &lo, 8);
    std::memcpy(b.data() + 8, &hi, 8);
    return b;
}

// The lanes merged, before the finaliser (the per-piece value of CopyAndHashPieces).
u64 ReferenceLanes(const u8* data, std::size_t n) {
    std::array<Block, 4> l = {LaneOf(0x123456789abcdef0ull, 0xfedcba9876543210ull),
                              LaneOf(0x243f6a8885a308d3ull, 0x13198a2e03707344ull),
                              LaneOf(0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull),
                              LaneOf(0x452821e638d01377ull, 0xbe5466cf34e90c6cull)};
    // Each 64-byte block gives each lane one round, with the lane's own 16 bytes as the key. With
    // n = 0 the loop does not run and data is not read.
    for (std::size_t off = 0; off < n; off += 64) {
        // Cleared for each block, so a short tail is padded with zeros and not with bytes of the
        // block before.
        u8 block[64] = {};
        std::memcpy(block, data + off, std::min<std::size_t>(64, n - off));
        for (int k = 0; k < 4; ++k) {
            Block key;
            std::memcpy(key.data(), block + 16 * k, 16);
            l[k] = AesEnc(l[k], key);
        }
    }
    // Lanes 1 and 3 serve as round keys for lanes 0 and 2, then the second result is the key for
    // the first.
    const Block m = AesEnc(AesEnc(l[0], l[1]), AesEnc(l[2], l[3]));
    u64 lo, hi;
    std::memcpy(&lo, m.data(), 8);
    std::memcpy(&hi, m.data() + 8, 8);
    return lo ^ hi ^ n;
}

// Each step can be undone, so different inputs stay different until a caller forces the low bit.
// Zero maps to zero.
u64 Fmix(u64 x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

bool CpuAes() {
    unsigned a, b, c, d;
    // CPUID leaf 1 reports AES in bit 25 of ECX. The && keeps c from being read when the leaf is
    // not supported.
    return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 25));
}

std::vector<u8> Pattern(std::size_t n, unsigned mul = 7, unsigned add = 3) {
    std::vector<u8> v(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Only the low byte is kept: with the defaults, byte 36 is 255 and byte 37 wraps from 262
        // to 6.
        v[k] = static_cast<u8>(mul * k + add);
    }
    return v;
}

// Restores the process's own choice after a test that forces one.
struct ForcedChoice {
    explicit ForcedChoice(bool aes) { Testing::ForceImplementationForTest(aes); }
    // Sets what the processor supports, not the value found before, so a nested ForcedChoice would
    // not bring back the outer one.
    ~ForcedChoice() { Testing::ForceImplementationForTest(CpuAes()); }
};

TEST(PieceHash, RapidHashMatchesPublishedCheckValues) {
    struct Case {
        std::size_t n;
        u64 seed0;
        u64 seedn;
    } cases[] = {
        {1, 0xc6939e8fb00709ff, 0x400f1d91d6906460},    {3, 0x5655e9f764e8fb47, 0xe2708ed61fb15520},
        {8, 0xf5980b646f822e89, 0x9c0d3ac0f44f03c5},    {16, 0xd0e68844cb24a480, 0x29cabc8f45bf37e9},
        {17, 0x7998c836066e171b, 0xb6d28f3875bbcd5b},   {112, 0xbde27e659c073097, 0x51f9ffc78c10a4cb},
        {113, 0xe7198c47a15df67f, 0xb7eac990986c3794},  {225, 0x9fe6788088459d9f, 0xbd9f7905c0fe60e0},
        {4096, 0xbf6eb5fe093aeb09, 0x11a59c840004c49e},
    };
    for (const Case& c : cases) {
        const std::vector<u8> data = Pattern(c.n);
        EXPECT_EQ(RapidHash(data.data(), c.n, 0), c.seed0) << c.n;
        EXPECT_EQ(RapidHash(data.data(), c.n, c.n), c.seedn) << c.n;
    }
    // Ties the constant for "no pieces" to RapidHash of no bytes with the low bit set.
    EXPECT_EQ(RapidHash(nullptr, 0, 0) | 1, kEmptyPiecesHash);
}

TEST(PieceHash, ChoiceFollowsTheProcessor) {
    // Has to come before the forced choice below, which would hide what the process picked for
    // itself.
    EXPECT_EQ(SelectImplementation(), CpuAes());
    EXPECT_STREQ(FileSuffix(), CpuAes() ? "-hash2-aes" : "-hash2-xxh");
    ForcedChoice xxh{false};
    EXPECT_FALSE(SelectImplementation());
    EXPECT_STREQ(FileSuffix(), "-hash2-xxh");
}

TEST(PieceHash, AesHashMatchesTheCipherRound) {
    if (!CpuAes()) {
        GTEST_SKIP() << "no AES instructions";
    }
    // 0: no round at all; 64: one round per lane; 65: a second round over 1 byte and 63 zeros.
    const std::size_t lengths[] = {0, 1, 3, 15, 16, 63, 64, 65, 127, 128, 512, 4096, 4097};
    const std::vector<u8> src = Pattern(4097, 13, 5);
    for (std::size_t n : lengths) {
        const u64 want = Fmix(ReferenceLanes(src.data(), n)) | 1;
        EXPECT_EQ(AesHash(src.data(), n), want) << n;
        // The extra byte is a guard against writing too far, and it keeps data() valid when n is
        // 0.
        std::vector<u8> dst(n + 1, 0xee);
        EXPECT_EQ(AesCopyAndHash(dst.data(), src.data(), n), want) << n;
        EXPECT_EQ(std::memcmp(dst.data(), src.data(), n), 0) << n;
        EXPECT_EQ(dst[n], 0xee) << "wrote past the end at " << n;
    }
    // The length enters the hash: a trailing zero byte changes it although the padded block does not.
    const u8 three[4] = {1, 2, 3, 0};
    EXPECT_NE(AesHash(three, 3), AesHash(three, 4));
}

TEST(PieceHash, XxhImplementationIsXxh3MadeOdd) {
    const std::vector<u8> src = Pattern(5000);
    for (std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{4096}, std::size_t{4097}}) {
        // The length is XORed in before the low bit is set, so the result is never zero.
        EXPECT_EQ(XxhHash(src.data(), n), (XXH3_64bits(src.data(), n) ^ n) | 1) << n;
    }
}

// Both implementations, forced: the slots agree with their copy forms at page and non-page
// lengths, results are odd, and the 64-bit forms follow their definitions.
TEST(PieceHash, SlotsAndCopiesAgreeWithBothImplementations) {
    const std::vector<u8> src = Pattern(8192, 31, 17);
    for (bool aes : {false, true}) {
        if (aes && !CpuAes()) {
            continue;
        }
        // Lives for one pass of the loop, so the process's own choice is back before the next
        // pass.
        ForcedChoice forced{aes};
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{4095},
                              std::size_t{4096}, std::size_t{4097}, std::size_t{8192}}) {
            std::vector<u8> dst(n);
            const u64 copied = CopyAndHashPiece(dst.data(), src.data(), n);
            // Hashes the destination and not the source, so a faulty copy shows up here as well.
            EXPECT_EQ(copied, HashPiece(dst.data(), n)) << aes << " " << n;
            EXPECT_EQ(copied, aes ? AesHash(src.data(), n) : XxhHash(src.data(), n)) << aes << " " << n;
            EXPECT_EQ(copied & 1, 1u);
            EXPECT_EQ(std::memcmp(dst.data(), src.data(), n), 0);
        }
        const u64 seed = 0x1234;
        if (aes) {
            EXPECT_EQ(Hash64(src.data(), 77), AesHash(src.data(), 77));
            // The seed goes into the finished odd hash, and Fmix then mixes the low bit again, so
            // this form can be even.
            EXPECT_EQ(Hash64Seeded(src.data(), 77, seed), Fmix(AesHash(src.data(), 77) ^ seed));
        } else {
            EXPECT_EQ(Hash64(src.data(), 77), XXH3_64bits(src.data(), 77));
            EXPECT_EQ(Hash64Seeded(src.data(), 77, seed), XXH3_64bits_withSeed(src.data(), 77, seed));
        }
        // The seeded form is never forced odd; Hash64 is only with AES (it is AesHash then).
        bool even64 = false, even_seeded = false;
        // With 64 inputs, a low bit that is not forced is all but certain to be 0 at least once.
        for (u8 k = 0; k < 64; ++k) {
            even64 |= (Hash64(&k, 1) & 1) == 0;
            even_seeded |= (Hash64Seeded(&k, 1, seed) & 1) == 0;
        }
        EXPECT_TRUE(even_seeded) << aes;
        EXPECT_EQ(even64, !aes);
    }
}

TEST(PieceHash, CopyAndHashPiecesRefreshesOnlyMaskedPieces) {
    if (!CpuAes()) {
        GTEST_SKIP() << "no AES instructions";
    }
    ForcedChoice forced{true};
    // A length of 0 returns the constant even with every mask bit set, and null is accepted for
    // all three arrays.
    EXPECT_EQ(CopyAndHashPieces(nullptr, nullptr, 0, nullptr, 0xffffffff), kEmptyPiecesHash);

    // More pieces than the mask has bits, so bits are shared: piece i follows bit i % 32.
    constexpr std::size_t kPieces = 40;
    const std::size_t len = kPieces * kPieceSize - 100; // last piece short
    const std::vector<u8> src = Pattern(len, 3, 1);

    // Mask 0: nothing copied, the caller's values combined as they are.
    std::vector<u8> dst(len, 0);
    std::vector<u64> hashes(kPieces);
    for (std::size_t i = 0; i < kPieces; ++i) {
        hashes[i] = 1000 + i;
    }
    const std::vector<u64> given = hashes;
    // The combined value is RapidHash over the 40 piece values, 320 bytes, seeded with the data
    // length and made odd.
    EXPECT_EQ(CopyAndHashPieces(dst.data(), src.data(), len, hashes.data(), 0),
              RapidHash(given.data(), kPieces * 8, len) | 1);
    EXPECT_EQ(hashes, given);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), static_cast<std::ptrdiff_t>(len));

    // Bit 1 covers pieces 1 and 33; bit 7 covers piece 7 and the short last piece 39.
    const u64 got = CopyAndHashPieces(dst.data(), src.data(), len, hashes.data(), (1u << 1) | (1u << 7));
    std::vector<u64> want = given;
    for (std::size_t i : {1, 7, 33, 39}) {
        const std::size_t n = std::min(kPieceSize, len - i * kPieceSize);
        // A stored piece value is the bare lane merge, without the Fmix and forced low bit that
        // AesHash adds.
        want[i] = ReferenceLanes(src.data() + i * kPieceSize, n);
        EXPECT_EQ(std::memcmp(dst.data() + i * kPieceSize, src.data() + i * kPieceSize, n), 0) << i;
    }
    // Compares the whole array, so entries of unmasked pieces must still hold 1000 + i.
    EXPECT_EQ(hashes, want);
    EXPECT_EQ(got, RapidHash(want.data(), kPieces * 8, len) | 1);
    EXPECT_EQ(dst[2 * kPieceSize], 0) << "an unmasked piece was copied";
}

} // namespace
