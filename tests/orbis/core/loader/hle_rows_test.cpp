// A generated body list: what each kind of row registers, in table order.
#include <gtest/gtest.h>

#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/hle_table.h"

namespace ZephTest {
s32 Twice(s32 x) { return 2 * x; }
s32 PosixLike(s32 e) { return e; }
u64 g_object = 0;
std::span<const Core::HleBody> Rows();
std::span<const Core::HleBody> Later();
} // namespace ZephTest

#include "rows.hle-table.inc"

namespace {

using Core::Loader::SymbolType;

TEST(HleRows, EachKindRegistersInTableOrder) {
    Core::Loader::SymbolsResolver r;
    // The rows come from the generated include, which binds names to the bodies above; registering
    // walks them in order, so entry i below belongs to case i.
    Core::RegisterHleBodies(&r, ZephTest::Rows());
    struct Case {
        const char* name;
        SymbolType type;
    } cases[] = {
        {"sceAjmBatchCancel", SymbolType::Function},
        {"sceAjmBatchErrorDump", SymbolType::Function},
        {"sceAjmBatchJobControlBufferRa", SymbolType::Function},
        {"sceAjmBatchJobInlineBuffer", SymbolType::Function},
        {"sceAjmBatchJobRunSplitBufferRa", SymbolType::Object},
    };
    ASSERT_EQ(r.Size(), std::size(cases)); // the "-" row registers nothing
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& e = r.Entries()[i];
        // The NID is looked up by library and name instead of being spelled out here, so the entry
        // must carry the same NID as the HLE table.
        const auto* row = Core::FindHleRow("libSceAjm", cases[i].name);
        ASSERT_TRUE(row) << cases[i].name;
        EXPECT_EQ(e.nid, row->nid) << cases[i].name;
        EXPECT_EQ(e.module, "libSceAjm") << cases[i].name;
        EXPECT_EQ(e.type, cases[i].type) << cases[i].name;
    }
    // Valid for entries 0 to 3, which hold code. Entry 4 is the address of a variable, and calling
    // it would jump into data.
    const auto call = [&](std::size_t i, s32 x) { return reinterpret_cast<s32 (*)(s32)>(r.Entries()[i].address)(x); };
    EXPECT_EQ(call(0, 21), 42);
    // 22 is 0x16, and the result is 0x80020000 + 0x16.
    EXPECT_EQ(static_cast<u32>(call(1, 22)), 0x80020016u); // an error number becomes a kernel code
    EXPECT_EQ(call(2, 5), 0);
    EXPECT_EQ(call(3, 5), 0);
    EXPECT_EQ(r.Entries()[3].address, Core::HleEntry<&Core::StubbedFunction<Common::Log::Class::Lib_Ajm>>());
    EXPECT_NE(r.Entries()[2].address, r.Entries()[3].address); // a named stub is its own
    // An object row registers the variable's own address, with no call entry in between.
    EXPECT_EQ(r.Entries()[4].address, reinterpret_cast<u64>(&ZephTest::g_object));
}

TEST(HleRows, EverySectionIsItsOwnList) {
    ASSERT_EQ(ZephTest::Later().size(), 1u);
    EXPECT_STREQ(ZephTest::Later()[0].name, "sceAjmBatchStartBuffer");
    // The two lists give different names to one entry address, so a body may be bound in more than
    // one section.
    EXPECT_EQ(ZephTest::Later()[0].address, ZephTest::Rows()[0].address);
}

} // namespace
