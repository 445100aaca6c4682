// Contexts, codec registration and decoder instances: ids, handles, slot reuse and the limits.
#include "ajm_fixture.h"

namespace {

using namespace AjmTest;

// The fixture has already created context 1. The two refused calls must not use up an id, so the
// next good one gets 2.
TEST_F(AjmEnv, ContextIdsRunInCreationOrderAndBadArgumentsCreateNothing) {
    u32 second = 0;
    EXPECT_EQ(ctx, 1u);
    EXPECT_EQ(sceAjmInitialize(1, &second), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sceAjmInitialize(0, nullptr), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(sceAjmInitialize(0, &second), 0);
    EXPECT_EQ(second, 2u);
}

// The rows build on each other: type 1 is accepted once and then refused as a duplicate. Type 22
// is the highest accepted and 23 is out of range.
TEST_F(AjmEnv, ModuleRegisterChecksInOrder) {
    struct Case {
        u32 context;
        u32 type;
        s64 reserved;
        s32 expected;
    } cases[] = {
        {99, 0, 1, ORBIS_AJM_ERROR_INVALID_PARAMETER}, // reserved before the context lookup
        {99, 0, 0, ORBIS_AJM_ERROR_INVALID_CONTEXT},
        {1, 23, 0, ORBIS_AJM_ERROR_INVALID_PARAMETER},
        {1, 1, 0, 0},
        {1, 1, 0, ORBIS_AJM_ERROR_CODEC_ALREADY_REGISTERED},
        {1, 22, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceAjmModuleRegister(c.context, c.type, c.reserved), c.expected)
            << "context " << c.context << " type " << c.type << " reserved " << c.reserved;
    }
}

TEST_F(AjmEnv, InstanceCreateRefusals) {
    ASSERT_EQ(sceAjmModuleRegister(ctx, 0, 0), 0);
    struct Case {
        u32 context;
        u32 type;
        u64 flags;
        s32 expected;
    } cases[] = {
        {99, 0, 1, ORBIS_AJM_ERROR_INVALID_CONTEXT},
        {1, 23, 1, ORBIS_AJM_ERROR_INVALID_PARAMETER},
        {1, 0, 0x80, ORBIS_AJM_ERROR_WRONG_REVISION_FLAG}, // bits 0 to 2 all zero
        {1, 1, 1, ORBIS_AJM_ERROR_CODEC_NOT_REGISTERED},
        {1, 0, 1 | (3u << 7), ORBIS_AJM_ERROR_INVALID_PARAMETER}, // a PCM format no codec writes
    };
    for (const Case& c : cases) {
        // A marker value, to show that a refused call leaves the caller's handle as it was.
        u32 handle = 0xDEAD;
        EXPECT_EQ(sceAjmInstanceCreate(c.context, c.type, c.flags, &handle), c.expected) << "flags " << c.flags;
        EXPECT_EQ(handle, 0xDEADu);
    }
    // A registered type that has no codec is refused too (type 1 has the ATRAC9 codec).
    ASSERT_EQ(sceAjmModuleRegister(ctx, 3, 0), 0);
    u32 handle = 0;
    EXPECT_EQ(sceAjmInstanceCreate(ctx, 3, 1, &handle), ORBIS_AJM_ERROR_INVALID_PARAMETER);
}

// A handle is the slot in the low 14 bits with the codec type above them. Type 0 in slot 1 is
// therefore plain 1, and 0x4001 is type 1 in slot 1.
TEST_F(AjmEnv, HandlesCarrySlotAndCodecType) {
    ASSERT_EQ(sceAjmModuleRegister(ctx, 0, 0), 0);
    u32 mp3 = 0;
    ASSERT_EQ(sceAjmInstanceCreate(ctx, 0, 1, &mp3), 0);
    EXPECT_EQ(mp3, 1u);
    const u32 fake = FakeInstance();
    EXPECT_EQ(fake, 2u | (kFakeType << 14));
    EXPECT_EQ(sceAjmInstanceCodecType(0x4001), 1u);
    EXPECT_EQ(sceAjmInstanceCodecType(fake), kFakeType);
}

// Three instances give slot 2 a neighbour in use on either side, so getting 2 again shows that the
// freed slot is taken before the unused slot 4. The second destroy fails because the slot is
// already empty, and slot 0 is refused because slots start at 1.
TEST_F(AjmEnv, DestroyedSlotIsHandedOutNextWhateverTheCodecBits) {
    const u32 a = FakeInstance();
    const u32 b = FakeInstance();
    FakeInstance();
    ASSERT_EQ(b & 0x3FFF, 2u);
    (void)a;
    // The codec bits of the handle are ignored: 0x4002 names slot 2.
    EXPECT_EQ(sceAjmInstanceDestroy(ctx, 0x4002), 0);
    EXPECT_EQ(sceAjmInstanceDestroy(ctx, 0x4002), ORBIS_AJM_ERROR_INVALID_INSTANCE);
    EXPECT_EQ(FakeInstance() & 0x3FFF, 2u);
    for (const u32 bad : {0u, 12287u, 0x3FFFu}) {
        EXPECT_EQ(sceAjmInstanceDestroy(ctx, bad), ORBIS_AJM_ERROR_INVALID_INSTANCE) << bad;
    }
    EXPECT_EQ(sceAjmInstanceDestroy(7, 1), ORBIS_AJM_ERROR_INVALID_CONTEXT);
}

// Every slot is filled first, so the refused create must not raise the count. After slot 500 is
// freed it is the only free one, which fixes the number the next handle carries.
TEST_F(AjmEnv, InstanceLimitIsRefusedAndKeepsTheCount) {
    for (u32 i = 0; i < kMaxInstances; ++i) {
        ASSERT_NE(FakeInstance(), 0u) << i;
    }
    u32 handle = 0;
    EXPECT_EQ(sceAjmInstanceCreate(ctx, kFakeType, 1, &handle), ORBIS_AJM_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(FindContext(ctx)->instances.count, kMaxInstances);
    ASSERT_EQ(sceAjmInstanceDestroy(ctx, 500), 0);
    ASSERT_EQ(sceAjmInstanceCreate(ctx, kFakeType, 1, &handle), 0);
    EXPECT_EQ(handle & 0x3FFF, 500u);
}

} // namespace
