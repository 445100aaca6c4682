// The reader's checks must cost little beside the inflating itself, and the release check little
// beside the request it makes: both are timed side by side with the bare library work.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <random>
#include <zlib.h>

#include "app/update/archive.h"
#include "app/update/release_check.h"
#include "support/loopback_server.h"
#include "support/side_by_side.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;

// Times two parts of the updater, each beside the bare library calls for the same job. One
// benchmark reads a generated ZIP and then inflates the same payloads with plain zlib, checksums
// included; the other runs the release check against a loopback server and then fetches the same
// document with a bare curl handle. Both hand their two sides to SideBySide as lambdas, round by
// round, and report after the loop. Packed is the input of the first: entries and crcs share one
// index, so crcs[i] belongs to entries[i].
struct Packed {
    std::vector<u8> archive;
    std::vector<TestSupport::ZipEntry> entries; // with their payloads
    std::vector<uLong> crcs;
};

// 14 entries of 12 MiB over a 16-letter alphabet: a little under 2:1 packed, a 98 MiB archive.
const Packed& Archive() {
    // Built once on the first call, which the benchmark makes before its loop, so generating and
    // packing are not timed.
    static const Packed packed = [] {
        Packed p;
        // A fixed seed gives the same archive in each run, so results can be compared between
        // runs.
        std::mt19937 random(7);
        for (int i = 0; i < 14; ++i) {
            TestSupport::ZipEntry e;
            e.name = "licenses/file" + std::to_string(i) + ".txt";
            e.data.resize(12u << 20);
            for (u8& b : e.data) {
                // The mask leaves 0 to 15, so the letters are 'a' to 'p': four random bits in each
                // eight-bit byte, which is why packing cannot do much better than 2:1.
                b = static_cast<u8>('a' + (random() & 15));
            }
            // The raw stream stays in the entry, so the zlib side can inflate it without parsing
            // the archive.
            e.payload = TestSupport::RawDeflate(e.data, 1);
            p.crcs.push_back(crc32_z(0, e.data.data(), e.data.size()));
            p.entries.push_back(std::move(e));
        }
        p.archive = TestSupport::WriteZip(p.entries);
        return p;
    }();
    return packed;
}

void ReadArchiveBesideZlib(benchmark::State& state) {
    const Packed& p = Archive();
    state.counters["archive_mib"] = static_cast<double>(p.archive.size()) / (1 << 20);
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.Round(
            [&] { benchmark::DoNotOptimize(Zeph::Update::ReadArchive(p.archive)); },
            [&] {
                // Like the reader, it keeps every file it unpacked.
                std::vector<std::vector<u8>> files;
                for (std::size_t i = 0; i < p.entries.size(); ++i) {
                    const TestSupport::ZipEntry& e = p.entries[i];
                    // The unpacked size is known, so the buffer is allocated once and never grows.
                    std::vector<u8> out(e.data.size());
                    z_stream z{};
                    // Negative window bits select raw deflate, without zlib's header and trailing
                    // checksum. Inflate therefore verifies no checksum here, and the CRC has to be
                    // computed separately below.
                    inflateInit2(&z, -MAX_WBITS);
                    z.next_in = const_cast<Bytef*>(e.payload->data());
                    z.avail_in = static_cast<uInt>(e.payload->size());
                    z.next_out = out.data();
                    z.avail_out = static_cast<uInt>(out.size());
                    // All input and the full output space are given at once, so a single call must
                    // end in Z_STREAM_END. Any other result means that the stream is damaged or
                    // does not fit.
                    const int r = inflate(&z, Z_FINISH);
                    inflateEnd(&z);
                    const uLong crc = crc32_z(0, out.data(), out.size());
                    if (r != Z_STREAM_END || crc != p.crcs[i]) {
                        state.SkipWithError("inflate failed");
                    }
                    files.push_back(std::move(out));
                }
                benchmark::DoNotOptimize(files);
            });
    }
    pair.Report(state);
}
BENCHMARK(ReadArchiveBesideZlib)->Iterations(8)->Unit(benchmark::kMillisecond);

// A libcurl write callback. Libcurl passes an element size of 1, so count is the number of bytes;
// returning a different number would abort the transfer with CURLE_WRITE_ERROR.
std::size_t Sink(char*, std::size_t, std::size_t count, void* user) {
    auto& body = *static_cast<std::vector<u8>*>(user);
    body.insert(body.end(), count, 0);
    return count;
}

void NoOfferBesideABareGet(benchmark::State& state) {
    const TestSupport::LoopbackServer server;
    if (!server.ok()) {
        state.SkipWithError("needs python3 and openssl");
        return;
    }
    // A release that is not newer: the check fetches and reads the document and offers nothing.
    server.AddFile("latest.json", R"({"tag_name": "v0.3.4", "assets": [{"name": "ZEPHostrevel-Linux-x86_64.zip",
        "size": 100, "digest": "sha256:)" + std::string(64, 'a') + "\"}]}");
    // The path must match the repository given to the service below and the URL of the bare GET,
    // so that both sides fetch the same document.
    server.SetRoutes(R"({"/repos/owner/zeph/releases/latest": {"file": "latest.json"}})");
    const Zeph::Update::ReleaseService service{server.Host(), server.Host(), "owner/zeph", server.Certificate()};
    const TestSupport::TempDir install;
    const fs::path game = install.path() / "game";
    const std::string url = server.Url("/repos/owner/zeph/releases/latest");
    const std::string ca = server.Certificate().string();
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.Round(
            [&] {
                // The running version is 0.3.5 and the release 0.3.4, so any offer means that the
                // round took another path than the one to be measured.
                if (Zeph::Update::Check(install.path(), game, {0, 3, 5, 0, 0}, service)) {
                    state.SkipWithError("an offer");
                }
            },
            [&] {
                std::vector<u8> body;
                // A new handle for each round makes the GET open its own connection. A handle kept
                // between rounds could reuse the connection and make the reference cheaper.
                CURL* h = curl_easy_init();
                curl_easy_setopt(h, CURLOPT_URL, url.c_str());
                // Libcurl verifies the peer by default, so the server's own certificate is named
                // as the authority to trust.
                curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
                curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink);
                curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
                if (curl_easy_perform(h) != CURLE_OK) {
                    state.SkipWithError("the bare GET failed");
                }
                curl_easy_cleanup(h);
            });
    }
    pair.Report(state);
}
BENCHMARK(NoOfferBesideABareGet)->Iterations(40)->Unit(benchmark::kMillisecond);

} // namespace
