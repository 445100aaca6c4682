// The pipeline-cache file across set-ups: written at teardown only when a pipeline was compiled
// into the cache, loaded by the next set-up with its line, and refused whole when it was written
// for another driver or device or is torn, never half-trusted.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gpu/vulkan/pipelines/pipeline_build.h"
#include "gpu/vulkan/renderer/pipeline_cache.h"
#include "pipeline_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace PipelineTest {
namespace {

// A cache link that reports itself enabled and hands out whatever folder it currently holds.
class FolderCache : public Gpu::ShaderCacheLink {
public:
    explicit FolderCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
    bool Enabled() override { return true; }
    std::filesystem::path Folder() override { return folder_; }

    // Public so that a test can point the cache elsewhere; Folder() reads it on each call, so no
    // new link is needed.
    std::filesystem::path folder_;
};

class PipelineCacheFile : public RendererTest {
protected:
    void SetUp() override {
        // Has to come before the base set-up, so that the first renderer already sees the cache
        // folder.
        inputs_.shaderCache = &cache_;
        RendererTest::SetUp();
    }
    // One whole pipeline compiled into the driver's cache.
    void CompileOne() {
        // Destroying the pipeline at the end does not undo the work: the driver's cache keeps what
        // was compiled. A failed assertion leaves this helper but not the test that called it.
        const Gpu::ShaderRef vs = Stage(0x10, kTriangleVertex, Gpu::GlslCompiler::Vertex);
        const Gpu::ShaderRef ps = Stage(0x20, kColorPixel, Gpu::GlslCompiler::Fragment);
        Gpu::FixedPipelineState s = ColorState();
        Gpu::RestrictToDevice(s, R().pipelineCaps);
        VkPipeline p = Gpu::CreateGraphicsPipeline(R(), vs, ps, VK_NULL_HANDLE, s, false, false);
        ASSERT_NE(p, VK_NULL_HANDLE);
        vkDestroyPipeline(R().queues.device, p, nullptr);
    }
    std::filesystem::path File() const { return dir_.path() / "pipeline-cache-hash2-aes.bin"; }

    // Must stay declared before cache_, whose initialiser takes the path from it.
    TestSupport::TempDir dir_;
    FolderCache cache_{dir_.path()};
};

// Recreate tears the renderer down and sets up the next one, so one call covers a save and a load.
// The three rounds are: nothing compiled, one pipeline compiled, and nothing new since the load.
TEST_F(PipelineCacheFile, IsWrittenAtTeardownOnlyAfterACompileAndLoadedByTheNextSetUp) {
    {
        TestSupport::LogCapture log;
        Recreate();
        EXPECT_FALSE(std::filesystem::exists(File())) << "nothing compiled, nothing written";
        EXPECT_FALSE(log.Contains("Pipeline cache"));
    }
    CompileOne();
    // This count is what decides whether a teardown has something to save.
    EXPECT_GT(R().pipelineCacheChanges.load(), 0u);
    {
        TestSupport::LogCapture log;
        Recreate();
        EXPECT_TRUE(log.Contains("Pipeline cache: saved ")) << "the teardown's line";
    }
    ASSERT_TRUE(std::filesystem::exists(File()));
    // The data goes to a temporary name first; none may be left once the save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pipeline-cache-hash2-aes.bin.tmp"));
    EXPECT_GT(R().pipelineCacheLoadedBytes, 0u) << "the next set-up loaded it";
    EXPECT_EQ(R().pipelineCacheChanges.load(), 0u);
    // A run that found everything in the cache leaves the file alone.
    TestSupport::LogCapture log;
    Recreate();
    const std::string lines = log.Take();
    EXPECT_EQ(lines.find("Pipeline cache: saved "), std::string::npos);
    EXPECT_NE(lines.find("Pipeline cache: loaded "), std::string::npos);
}

// Every row is derived from one good file with a single thing wrong, so each check of the reader
// is met on its own. All must end in an empty but usable cache.
TEST_F(PipelineCacheFile, AFileOfAnotherDriverOrDeviceOrATornOneIsIgnored) {
    CompileOne();
    Recreate();
    const std::string good = TestSupport::TempDir::Read(File());
    // The offsets below reach into a 40-byte header and the body after it, so the file has to be
    // longer than that.
    ASSERT_GT(good.size(), 40u);
    const u64 key = R().pipelineCacheKey;
    const std::optional<std::vector<u8>> blob = Gpu::ReadPipelineCacheFile(File(), key);
    ASSERT_TRUE(blob.has_value());
    // Packs a changed blob into a well-formed file, so that the identity inside is wrong and not
    // the packing.
    auto encoded = [](std::vector<u8> b, u64 k) {
        const std::vector<u8> bytes = Gpu::EncodePipelineCacheFile(b, k);
        return std::string(bytes.begin(), bytes.end());
    };
    std::vector<u8> otherUuid = *blob;
    // In Vulkan's cache header the UUID takes bytes 16 to 31 and the vendor ID starts at byte 8,
    // so these edits hit one field each.
    otherUuid[20] ^= 0x5A;
    std::vector<u8> otherVendor = *blob;
    otherVendor[8] ^= 1;
    std::string zeroPacked = good;
    std::memset(zeroPacked.data() + 24, 0, 8);
    std::string tooLarge = good;
    // One byte more than 1 GiB, written over the raw size at offset 16; the packed size sits at
    // offset 24.
    const u64 huge = (1ull << 30) + 1;
    std::memcpy(tooLarge.data() + 16, &huge, 8);
    std::string flipped = good;
    // Lands in the middle of the body: for 240 bytes this is 140, which is 40 + 200 / 2.
    flipped[good.size() / 2 + 20] ^= 0x40;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"another driver identity", encoded(*blob, key ^ 0x100)},
        {"another pipeline-cache UUID", encoded(otherUuid, key)},
        {"another vendor", encoded(otherVendor, key)},
        {"torn in the body", good.substr(0, good.size() / 2)},
        {"truncated header", good.substr(0, 39)},
        {"compressed size 0", zeroPacked},
        {"raw size past the limit", tooLarge},
        {"a flipped body bit", flipped},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing was compiled since the last set-up, so the teardown inside Recreate does not
        // save over the planted file before the next set-up reads it.
        dir_.Write(File().filename(), c.bytes);
        TestSupport::LogCapture log;
        Recreate();
        EXPECT_EQ(R().pipelineCacheLoadedBytes, 0u);
        EXPECT_NE(R().pipelineCache, VK_NULL_HANDLE) << "an empty cache instead";
        const std::string lines = log.Take();
        EXPECT_EQ(lines.find("Pipeline cache: loaded"), std::string::npos);
        // The next save overwrites it: what is refused is said.
        EXPECT_NE(lines.find("Pipeline cache: " + File().string() + " not loaded: "), std::string::npos) << lines;
    }
}

// Saves of the same pipelines write files of the same size; a file of the largest body a save may
// write is read again (its body here a frame of the data and a skippable frame that is a hole).
TEST_F(PipelineCacheFile, ASaveOfTheSamePipelinesKeepsItsSizeAndEveryFileSavedLoads) {
    CompileOne();
    Recreate();
    // Size after the first save; the loop covers saves two and three, where a cache that piled up
    // duplicates would grow.
    const u64 first = std::filesystem::file_size(File());
    for (int save = 0; save < 2; ++save) {
        CompileOne();
        Recreate();
        EXPECT_EQ(std::filesystem::file_size(File()), first) << "save " << save + 2;
    }
    const std::optional<std::vector<u8>> blob = Gpu::ReadPipelineCacheFile(File(), R().pipelineCacheKey);
    ASSERT_TRUE(blob.has_value());
    std::vector<u8> bytes = Gpu::EncodePipelineCacheFile(*blob, R().pipelineCacheKey);
    const u32 hole = (256u << 20) + 1;
    // The last four bytes are the frame's length, low byte first: 0x10000001 becomes 01 00 00 10.
    const u8 skippable[8] = {0x50, 0x2A, 0x4D, 0x18, u8(hole), u8(hole >> 8), u8(hole >> 16), u8(hole >> 24)};
    bytes.insert(bytes.end(), std::begin(skippable), std::end(skippable));
    // Taken after the insert, so it counts the packed data, the 8 bytes of the frame start and the
    // hole still to come.
    const u64 body = bytes.size() - Gpu::kPipelineCacheHeaderBytes + hole;
    std::memcpy(bytes.data() + 24, &body, 8);
    dir_.Write(File().filename(), std::string(bytes.begin(), bytes.end()));
    // Extends the file with zeros without building 256 MiB in memory.
    std::filesystem::resize_file(File(), bytes.size() + hole);
    TestSupport::LogCapture log;
    Recreate();
    // The skipped frame adds nothing to the unpacked data, so the loaded size is still the blob's.
    EXPECT_EQ(R().pipelineCacheLoadedBytes, blob->size());
    EXPECT_TRUE(log.Contains("Pipeline cache: loaded ")) << "a body of " << body << " bytes";
}

TEST_F(PipelineCacheFile, AFailedSaveKeepsTheOldFileAndTheChangesForTheNextSave) {
    CompileOne();
    std::filesystem::create_directory(File()); // nothing can be renamed over a folder
    const u32 changes = R().pipelineCacheChanges.load();
    // Saves directly and not through a teardown, so the same renderer's count can be looked at
    // afterwards.
    R().SavePipelineCache();
    EXPECT_TRUE(std::filesystem::is_directory(File()));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pipeline-cache-hash2-aes.bin.tmp"));
    // If a failed save cleared the count, the retry below would find nothing to write.
    EXPECT_EQ(R().pipelineCacheChanges.load(), changes);
    std::filesystem::remove(File());
    R().SavePipelineCache();
    EXPECT_TRUE(std::filesystem::is_regular_file(File()));
    EXPECT_EQ(R().pipelineCacheChanges.load(), 0u);
}

TEST_F(PipelineCacheFile, AnEmptyOrRelativeCacheFolderWritesNothingIntoTheCurrentFolder) {
    const std::filesystem::path before = std::filesystem::current_path();
    for (const char* folder : {"", "shader_cache"}) {
        SCOPED_TRACE(folder);
        TestSupport::TempDir cwd;
        // Gives the relative name a real folder to land in; otherwise a save that wrongly tried it
        // could fail and pass unnoticed.
        std::filesystem::create_directory(cwd.path() / "shader_cache");
        std::filesystem::current_path(cwd.path());
        cache_.folder_ = folder;
        Recreate();
        EXPECT_TRUE(R().PipelineCachePath().empty());
        CompileOne();
        Recreate(); // the teardown's save
        // The current folder belongs to the whole process, so it is restored before cwd is removed
        // at the end of the round.
        std::filesystem::current_path(before);
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path() / "shader_cache"));
        // The one entry is the shader_cache folder made above; a file written for the empty name
        // would make it two.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd.path()), {}), 1);
    }
    cache_.folder_ = dir_.path();
}

} // namespace
} // namespace PipelineTest
