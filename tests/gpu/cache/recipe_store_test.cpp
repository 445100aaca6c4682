/*
 * Runs RecipeStore through its life: recipes of shader stages, and pipelines naming those stages,
 * go into a journal file and come back in a later store over the same folder. The usual path is
 * Load, RecordStage, NotePipelineRecipe, a flush, then a second Load whose snapshots are compared
 * with the input. Records wait in memory until FlushPending or the shader cache's WriteBatch
 * writes them. Stages must be recorded before a pipeline names them, or the pipeline is refused.
 * Other tests write journal or legacy bytes by hand and check what Load keeps, cuts, replaces or
 * converts.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "gpu/cache/recipe_file.h"
#include "gpu/cache/recipe_store.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "recipe_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace RecipeTest;
using Gpu::FixedPipelineState;
using Gpu::Recipe;
using Gpu::RecipeStore;
namespace fs = std::filesystem;

// With colorCount at 2 only entries 0 and 1 of the attachment arrays count, so a test can put
// bytes in later entries and expect them to be ignored. The sample count is a parameter because
// the MSAA test records at 4.
FixedPipelineState TwoTargets(std::uint8_t samples = 1) {
    FixedPipelineState s;
    s.colorCount = 2;
    s.colorFormats[0] = 37;
    s.colorFormats[1] = 44;
    s.samples = samples;
    s.flags = FixedPipelineState::HasPixelShader;
    s.blend[0].enable = 1;
    return s;
}

class RecipeStoreTest : public ::testing::Test {
protected:
    // Pins the piece hash to one implementation, since tests put Hash64 results into hand-made
    // records and compare them with what the store derives itself.
    void SetUp() override { Zeph::PieceHash::Testing::ForceImplementationForTest(false); }
    // RecipeStore::Load takes this folder itself, while ShaderCache::Open takes its parent,
    // tmp.path(), and adds the subfolder.
    fs::path Folder() const { return tmp.path() / "shader_cache"; }
    fs::path Journal() const { return Folder() / RecipeStore::FileName(); }
    fs::path Legacy() const { return Folder() / RecipeStore::LegacyFileName(); }
    // Loads a fresh store, keeping what it printed.
    std::unique_ptr<RecipeStore> Load(std::uint32_t msaa = 1) {
        // Each call makes a new object, so what it knows at first can only come from disk. A
        // failed load is a non-fatal failure here, and the store is still returned.
        auto store = std::make_unique<RecipeStore>();
        fs::create_directories(Folder());
        // googletest allows one stderr capture at a time, so this one ends right after the load
        // and leaves tests free to start their own.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(store->Load(Folder(), msaa));
        printed = testing::internal::GetCapturedStderr();
        return store;
    }
    // Lives for a whole test, not for one case of a loop, which is why several looping tests clear
    // Folder() before each case.
    TestSupport::TempDir tmp;
    std::string printed;
};

TEST_F(RecipeStoreTest, RecordedRecipesComeBackAtTheNextStart) {
    Stage vertex(1, 0, 12), pixel(2, 1), compute(3, 2, 0, 0);
    // This value has to survive the journal: it is read back below as Variant() of the third
    // recipe.
    compute.input.interlock = 0x0102;
    const Gpu::RecipeStageExtras extras{true};
    {
        auto store = Load();
        EXPECT_EQ(CacheTest::ReadFile(Journal()), kJournalHeader);
        EXPECT_EQ(printed, "Recipes: 0 kept, 0 new this run, 0 of those already built by the AOT; 0 pipelines, 0 new\n");
        // One stage the shader cache holds already.
        Gpu::ShaderCache cache;
        ASSERT_TRUE(cache.Open(tmp.path(), false));
        const auto words = CacheTest::Module(1, 40);
        // Only the pixel stage is put in the shader cache, which is what makes the report count 1
        // stage as already built.
        cache.StoreShader(KeyOf(pixel), 1, 0, words.data(), words.size());
        cache.SetRecipeStore(store.get());

        store->RecordStage(KeyOf(vertex), vertex.input, vertex.slots);
        store->RecordStage(KeyOf(pixel), pixel.input, pixel.slots);
        store->RecordStage(KeyOf(pixel), pixel.input, pixel.slots); // known: nothing new
        store->RecordStage(KeyOf(compute, extras), compute.input, compute.slots, extras);
        // The first call adds the pipeline and returns true; the same keys and state again return
        // false, so the report shows 1 pipeline, not 2.
        EXPECT_TRUE(store->NotePipelineRecipe(KeyOf(vertex), KeyOf(pixel), 0x77, TwoTargets()));
        EXPECT_FALSE(store->NotePipelineRecipe(KeyOf(vertex), KeyOf(pixel), 0x77, TwoTargets()));
        EXPECT_EQ(store->ReportLine(),
                  "Recipes: 3 kept, 3 new this run, 1 of those already built by the AOT; 1 pipelines, 1 new");
        EXPECT_GT(store->PendingBytesForTest(), 0u);
        EXPECT_EQ(CacheTest::ReadFile(Journal()), kJournalHeader); // the draw path never writes
        // Writing the cache's batch also flushes the attached store, so no direct FlushPending
        // call is needed here.
        cache.WriteBatch("test", false);
        EXPECT_EQ(store->PendingBytesForTest(), 0u);
        // Both links are raw pointers. They are cleared in both directions before the block ends,
        // so neither object keeps a pointer to the other while they are destroyed.
        cache.SetRecipeStore(nullptr);
        store->SetShaderCache(nullptr);
    }
    const auto again = Load();
    // All 3 recipes are now kept ones. None is new because this store has recorded nothing yet,
    // and no shader cache is attached to it.
    EXPECT_EQ(printed, "Recipes: 3 kept, 0 new this run, 0 of those already built by the AOT; 1 pipelines, 0 new\n");
    const auto recipes = again->SnapshotRecipes();
    ASSERT_EQ(recipes.size(), 3u);
    EXPECT_EQ(recipes[0].fetch_words, vertex.fetch);
    // A stage with fetch words is stored as kind 3, one without them as kind 1, as the pixel stage
    // below shows.
    EXPECT_EQ(recipes[0].RecordKind(), 3u);
    EXPECT_EQ(recipes[0].UnpackSlots(), vertex.slots);
    EXPECT_EQ(recipes[1].Stage(), 1u);
    EXPECT_EQ(recipes[1].RecordKind(), 1u);
    EXPECT_EQ(recipes[2].Variant(), 0x0102u);
    EXPECT_TRUE(recipes[2].UnpackSlots().empty());
    const auto pipelines = again->CollectRecipePipelines(false, true, false);
    ASSERT_EQ(pipelines.size(), 1u);
    EXPECT_EQ(pipelines[0].vertex_key, KeyOf(vertex));
    EXPECT_EQ(pipelines[0].pixel_key, KeyOf(pixel));
    EXPECT_EQ(pipelines[0].rect_list_key, 0u); // kept only with the rect-list flag
    EXPECT_EQ(pipelines[0].state.colorFormats[1], 44u);
}

TEST_F(RecipeStoreTest, RecipeIdDoesNotDependOnTheDeviceSalts) {
    Stage s(5, 1);
    Recipe plain = Recipe::Make(s.input, 1, 0, s.slots);
    // These two inputs set the salts. They differ between devices, so the Id has to leave them out
    // for a recipe to keep its identity.
    s.input.separateStorage = 1;
    s.input.noFloatPreserve = 1;
    Recipe salted = Recipe::Make(s.input, 1, 0, s.slots);
    EXPECT_TRUE(salted.Salt1() && salted.Salt2());
    EXPECT_EQ(plain.Id(), salted.Id());
    EXPECT_NE(plain.RebuildKey(false, false), plain.RebuildKey(true, false));
    // RebuildKey takes the salts from its arguments, not from the recipe, so a recipe recorded
    // with salts and one without give the same key for the same device.
    EXPECT_EQ(plain.RebuildKey(true, true), salted.RebuildKey(true, true));
    Recipe other = Recipe::Make(s.input, 2, 0, s.slots);
    EXPECT_NE(other.Id(), plain.Id());
}

// Whatever ends the valid records, the store keeps the records before it, cuts the file back to
// their end and appends new records right there.
TEST_F(RecipeStoreTest, DamagedTailIsCutBackAndNewRecordsFollowTheLastWholeOne) {
    Stage a(1, 0), b(2, 1), c(3, 0);
    // Builds the recipe that RecordStage would derive from the same stage. The hash covers bytes,
    // hence the word count times 4.
    const auto make = [](const Stage& s) {
        Recipe r = Recipe::Make(s.input, Zeph::PieceHash::Hash64(s.code.data(), s.code.size() * 4), 0, s.slots);
        return r;
    };
    const std::string good = kJournalHeader + RecipeRecord(make(a)) + RecipeRecord(make(b));
    const std::string whole_c = RecipeRecord(make(c));
    // The record loses its last 8-byte slot word and gets a matching payload size at offset 4,
    // after the kind. The subtracted 8 is the record header. Its framing is therefore whole, and
    // only the slot count inside the payload shows that something is absent.
    std::string short_kind1 = whole_c;
    short_kind1.erase(short_kind1.size() - 8); // one slot word less than its count
    std::memcpy(short_kind1.data() + 4, Le32(static_cast<std::uint32_t>(short_kind1.size() - 8)).data(), 4);
    struct Case {
        const char* what;
        std::string tail;
        bool kept; // the tail is a whole record
    } cases[] = {
        {"torn record header", std::string("\x01\x00\x00", 3), false},
        {"torn payload", whole_c.substr(0, 150), false},
        {"payload of 1 MiB", Record(7, std::string(16, 'x'), 0x100000) + std::string(16, 'x'), false},
        {"payload size past 4 GiB", Record(7, "", 0xFFFFFFFF), false},
        {"stage record shorter than its slots", short_kind1, false},
        {"fetch shader of a partial word",
         Record(3, RecipeRecord(make(c)).substr(8) + "\x01\x02"), false},
        {"just below 1 MiB: whole, kept", Record(7, std::string(0xFFFFF, 'y')), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A rejected tail is cut in full: the torn header of 3 bytes gives cut_bytes 3 and a file
        // of good.size() again. The whole record of kind 7 stays, though it adds no recipe, and
        // the new record goes after it.
        const std::size_t cut = k.kept ? 0 : k.tail.size();
        fs::remove_all(Folder());
        CacheTest::WriteFile(Journal(), good + k.tail);
        {
            auto store = Load();
            EXPECT_EQ(store->SnapshotRecipes().size(), 2u);
            EXPECT_EQ(store->LastLoadForTest().cut_bytes, cut);
            EXPECT_EQ(fs::file_size(Journal()), good.size() + k.tail.size() - cut);
            store->RecordStage(KeyOf(c), c.input, c.slots);
            EXPECT_TRUE(store->FlushPending());
        }
        const auto again = Load();
        const auto recipes = again->SnapshotRecipes();
        ASSERT_EQ(recipes.size(), 3u);
        // Equal headers show that the record appended after the cut was read from its true start.
        EXPECT_EQ(recipes[2].header, make(c).header);
        EXPECT_EQ(again->LastLoadForTest().cut_bytes, 0u);
    }
}

TEST_F(RecipeStoreTest, FileOfAnotherFormatIsReplaced) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"short header", "ZPR"},
        {"other magic", "ZPRX\x01\x00\x00\x00" + Record(1, std::string(200, '\0'))},
        {"other version", std::string("ZPRP\x02\x00\x00\x00", 8) + Record(1, std::string(200, '\0'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CacheTest::WriteFile(Journal(), c.bytes);
        auto store = Load();
        // A bad file header is handled differently from a bad record: nothing after it is read,
        // and the file starts over with a bare header.
        EXPECT_TRUE(store->LastLoadForTest().replaced);
        EXPECT_TRUE(store->SnapshotRecipes().empty());
        EXPECT_EQ(CacheTest::ReadFile(Journal()), kJournalHeader);
    }
}

TEST_F(RecipeStoreTest, DuplicateRecordsAreKeptOnceAndStayInTheFile) {
    Stage a(1, 0), b(2, 1);
    const auto recipe_of = [](const Stage& s) {
        Recipe r = Recipe::Make(s.input, Zeph::PieceHash::Hash64(s.code.data(), s.code.size() * 4), 0, s.slots);
        return r;
    };
    // The journal names a pipeline's stages by recipe Id, unlike RecipePipeline and
    // NotePipelineRecipe, which use stage keys.
    Gpu::PipelineRecipe p;
    p.vertex_id = recipe_of(a).Id();
    p.pixel_id = recipe_of(b).Id();
    p.state = TwoTargets();
    const auto pb = p.Bytes();
    const std::string pipeline = Record(4, std::string(pb.begin(), pb.end()));
    // Five records for three distinct things: the second copy of stage a and the second pipeline
    // are the 2 duplicates counted below. Loading skips them without rewriting the file.
    const std::string file = kJournalHeader + RecipeRecord(recipe_of(a)) + RecipeRecord(recipe_of(b)) + pipeline +
                             RecipeRecord(recipe_of(a)) + pipeline;
    CacheTest::WriteFile(Journal(), file);
    const auto store = Load();
    EXPECT_EQ(store->SnapshotRecipes().size(), 2u);
    EXPECT_EQ(store->SnapshotPipelinesForTest().size(), 1u);
    EXPECT_EQ(store->LastLoadForTest().duplicates, 2u);
    EXPECT_EQ(CacheTest::ReadFile(Journal()), file);
    // Recording a loaded key adds nothing.
    store->RecordStage(KeyOf(a), a.input, a.slots);
    EXPECT_EQ(store->PendingBytesForTest(), 0u);
}

TEST_F(RecipeStoreTest, LegacyFileIsConvertedAndRemovedOnceAllItsKeysAreKnown) {
    Stage v(1, 0), px(2, 1), unknown(9, 1);
    struct Case {
        const char* what;
        bool with_unknown;
        std::size_t pipelines;
        bool removed;
    } cases[] = {{"all known", false, 2, true}, {"one pixel key unknown", true, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Folder());
        {
            auto store = Load();
            // Legacy entries hold stage keys, so they can be converted only if the journal already
            // has recipes for those keys. These must be on disk before the next Load.
            store->RecordStage(KeyOf(v), v.input, v.slots);
            store->RecordStage(KeyOf(px), px.input, px.slots);
            ASSERT_TRUE(store->FlushPending());
        }
        std::string legacy = kLegacyHeader;
        const auto add = [&](std::uint64_t vertex, std::uint64_t pixel, FixedPipelineState state) {
            const auto bytes = Gpu::RecipePipeline{vertex, pixel, 0, state}.Bytes();
            legacy.append(bytes.begin(), bytes.end());
        };
        add(KeyOf(v), KeyOf(px), TwoTargets());
        FixedPipelineState no_pixel;
        // Pixel key 0 means no pixel shader. kClearShaderKey counts as known although no stage was
        // recorded under it, so this entry converts in both cases.
        add(Gpu::kClearShaderKey, 0, no_pixel);
        if (c.with_unknown) {
            add(KeyOf(v), KeyOf(unknown), TwoTargets());
        }
        legacy += "tail"; // a short record ends the list
        CacheTest::WriteFile(Legacy(), legacy);
        {
            auto store = Load();
            // The unknown entry does not hold back the other two, but it keeps the legacy file in
            // place, so a later start can try again once its key is known.
            EXPECT_EQ(store->LastLoadForTest().legacy_converted, 2u);
            EXPECT_EQ(store->LastLoadForTest().legacy_removed, c.removed);
            EXPECT_EQ(fs::exists(Legacy()), !c.removed);
        }
        // With the legacy file gone in both cases, the pipelines found next can only come from the
        // journal. That shows the conversion was written there without a FlushPending call from
        // the test.
        fs::remove(Legacy());
        const auto again = Load();
        EXPECT_EQ(again->SnapshotPipelinesForTest().size(), c.pipelines);
        const auto built = again->CollectRecipePipelines(false, true, false);
        ASSERT_EQ(built.size(), 2u);
        EXPECT_EQ(built[1].vertex_key, Gpu::kClearShaderKey);
        EXPECT_EQ(built[1].pixel_key, 0u);
    }
}

TEST_F(RecipeStoreTest, PipelinesNeedRecordedStagesAndAreNormalised) {
    Stage v(1, 0), px(2, 1), never(3, 1);
    auto store = Load();
    store->RecordStage(KeyOf(v), v.input, v.slots);
    store->RecordStage(KeyOf(px), px.input, px.slots);
    EXPECT_FALSE(store->NotePipelineRecipe(KeyOf(v), KeyOf(never), 0, TwoTargets()));
    // There is no pixel shader here, so the refusal comes from the unrecorded vertex key alone.
    EXPECT_FALSE(store->NotePipelineRecipe(KeyOf(never), 0, 0, FixedPipelineState{}));
    // Bytes of unused attachments and reserved bytes do not make a new pipeline.
    FixedPipelineState noisy = TwoTargets();
    noisy.reserved[1] = 9;
    // Indices 5 and 6 lie past the colorCount of 2.
    noisy.colorFormats[5] = 99;
    noisy.blend[6].enable = 1;
    EXPECT_TRUE(store->NotePipelineRecipe(KeyOf(v), KeyOf(px), 0, TwoTargets()));
    EXPECT_FALSE(store->NotePipelineRecipe(KeyOf(v), KeyOf(px), 0, noisy));
    const auto stored = store->SnapshotPipelinesForTest();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].state.Bytes(), TwoTargets().Bytes());
}

// A pipeline recorded at one MSAA setting is replayed at the configured one, unless a stage
// depends on it and the setting changed.
TEST_F(RecipeStoreTest, PipelinesFollowTheConfiguredMsaa) {
    struct Case {
        const char* what;
        std::uint8_t first_dim; // 6: a multisampled image, which makes the stage MSAA-dependent
        std::uint32_t replay_msaa;
        int samples; // -1: not emitted
    } cases[] = {
        {"same setting", 6, 4, 4},
        {"changed, dependent stage", 6, 2, -1},
        {"changed, independent stages", 1, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Folder());
        // Only the pixel stage gets the dimension under test; one dependent stage is enough to
        // hold the pipeline back.
        Stage v(1, 0), px(2, 1, 0, 2, c.first_dim);
        {
            auto store = Load(4);
            store->RecordStage(KeyOf(v), v.input, v.slots);
            store->RecordStage(KeyOf(px), px.input, px.slots);
            ASSERT_TRUE(store->NotePipelineRecipe(KeyOf(v), KeyOf(px), 0, TwoTargets(4)));
            // A count equal to the configured 4 is stored as 0, meaning "as configured". That is
            // how the same record can come back with 2 samples when the next load is given 2.
            EXPECT_EQ(store->SnapshotPipelinesForTest()[0].state.samples, 0u);
            ASSERT_TRUE(store->FlushPending());
        }
        const auto again = Load(c.replay_msaa);
        const auto built = again->CollectRecipePipelines(false, true, false);
        if (c.samples < 0) {
            EXPECT_TRUE(built.empty());
        } else {
            ASSERT_EQ(built.size(), 1u);
            EXPECT_EQ(built[0].state.samples, c.samples);
        }
    }
}

// With the draw path's key function installed, a recipe that does not give back its stage key is
// reported and kept.
TEST_F(RecipeStoreTest, RecipeThatDoesNotRebuildItsKeyIsReported) {
    // The function is installed for the whole process. It returns a value derived from the code
    // hash, which does not match the key 0x1234 used below.
    Gpu::SetRecipeKeyFunction([](const Recipe& r) { return r.CodeHash() ^ 0xF0; });
    Stage s(4, 0);
    auto store = Load();
    testing::internal::CaptureStderr();
    store->RecordStage(0x1234, s.input, s.slots);
    const std::string err = testing::internal::GetCapturedStderr();
    // Removed before the checks, so that a failure in them cannot leave it installed for later
    // tests.
    Gpu::SetRecipeKeyFunction(nullptr);
    // at() would throw if the mismatch had made the store drop the recipe.
    const Recipe r = store->SnapshotRecipes().at(0);
    // The message takes 68 characters with both keys at 16 digits, so it fits with its terminator.
    char expected[96];
    std::snprintf(expected, sizeof expected, "Recipe %016llx does not rebuild its key (%016llx)\n", 0x1234ull,
                  static_cast<unsigned long long>(r.CodeHash() ^ 0xF0));
    EXPECT_EQ(err, expected);
}

// Stages the journal could not hold as one record, and instrumented ones, are left out; the
// records after them survive the next load.
TEST_F(RecipeStoreTest, StagesNoRecordCanHoldAreNotRecorded) {
    // The sum is 200 fixed bytes, 8 for the slot and 4 per fetch word. kMaxFetch - 1 = 262091
    // words give 1048572 bytes, under the limit of 1048576; kMaxFetch + 1 give 1048580, over it.
    // The case of 0x10000 slots needs only 524488 bytes, so there the 16-bit count is what rules
    // the stage out, not the size.
    constexpr std::size_t kMaxFetch = (0x100000 - 200 - 8) / 4; // payload just below 1 MiB with one slot
    struct Case {
        const char* what;
        std::size_t fetch_words;
        std::size_t slots;
        bool probe;
        bool recorded;
    } cases[] = {
        {"payload just below 1 MiB", kMaxFetch - 1, 1, false, true},
        {"payload of 1 MiB", kMaxFetch + 1, 1, false, false},
        {"slot count past 16 bits", 0, 0x10000, false, false},
        {"instrumented", 0, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Folder());
        Stage big(1, 0, c.fetch_words, c.slots), after(2, 1);
        big.input.probe = c.probe ? 1 : 0;
        {
            auto store = Load();
            store->RecordStage(0x51, big.input, big.slots);
            // Recorded after the stage under test, so an oversized record written by mistake would
            // make the next load cut this one off as well.
            store->RecordStage(KeyOf(after), after.input, after.slots);
            ASSERT_TRUE(store->FlushPending());
        }
        const auto again = Load();
        const auto recipes = again->SnapshotRecipes();
        ASSERT_EQ(recipes.size(), c.recorded ? 2u : 1u);
        // The last recipe is the pixel stage whether or not the vertex stage before it was
        // recorded.
        EXPECT_EQ(recipes.back().Stage(), 1u);
        EXPECT_EQ(again->LastLoadForTest().cut_bytes, 0u);
    }
}

TEST_F(RecipeStoreTest, WithoutLoadNothingIsRecordedOrReported) {
    // Built directly, not through the fixture's Load, so the store has no folder. Recording is
    // then ignored without an error, and the report is an empty string, not a line of zeros.
    RecipeStore store;
    Stage s(1, 0);
    store.RecordStage(KeyOf(s), s.input, s.slots);
    EXPECT_TRUE(store.SnapshotRecipes().empty());
    EXPECT_EQ(store.ReportLine(), "");
    EXPECT_FALSE(store.Recording());
}

} // namespace
