#include "app/update/download.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace Zeph {

void ThrowRuntimeError(const std::string& message) { throw std::runtime_error(message); }

namespace Update {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* handle = nullptr;
    bool answer_checked = false;
    long refused_status = 0; // the final answer was not 200: nothing of its body is kept
    std::vector<u8> body;
    u64 max_bytes = 0;
    Clock::time_point start;
    u32 total_ms = 0;
    u32 operation_ms = 0;
    bool connected = false;         // a request is on its way: from here on the server owes bytes
    Clock::time_point last_arrival; // of the last byte, or of the request when none came since
    const char* failure = nullptr; // a message of ours that ended the transfer
};

std::size_t Receive(char* data, std::size_t, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.last_arrival = Clock::now();
    if (!t.answer_checked) {
        t.answer_checked = true;
        long status = 0;
        if (curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
            t.refused_status = status;
            return 0;
        }
    }
    if (t.max_bytes - t.body.size() < count) {
        t.failure = "The download is larger than expected.";
        return 0;
    }
    t.body.insert(t.body.end(), data, data + count);
    if (Clock::now() - t.start > std::chrono::milliseconds(t.total_ms)) {
        t.failure = "The download took too long.";
        return 0;
    }
    return count;
}

std::size_t ReceiveHeader(char*, std::size_t, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->last_arrival = Clock::now();
    return count;
}

// Called once a connection stands, before each request (redirects included).
int RequestReady(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.connected = true;
    t.last_arrival = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// How long the transfer may stay silent from now on; nothing before a request is on its way (the
// connection time-out covers that part).
std::optional<Clock::duration> SilenceLeft(const Transfer& t) {
    if (!t.connected) {
        return std::nullopt;
    }
    return t.last_arrival + std::chrono::milliseconds(t.operation_ms) - Clock::now();
}

struct MultiHandle {
    CURLM* handle = curl_multi_init();
    ~MultiHandle() { curl_multi_cleanup(handle); }
};

// Runs the transfer, waking up by the time a stall would pass its bound. A stall counts from the
// last byte received: a rate averaged over a window sees a stall after a burst late, and the
// client's own blocking call looks only about once a second.
CURLcode Perform(CURL* h, Transfer& t) {
    MultiHandle multi;
    if (!multi.handle || curl_multi_add_handle(multi.handle, h) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    for (int running = 1;;) {
        if (curl_multi_perform(multi.handle, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            for (CURLMsg* m; (m = curl_multi_info_read(multi.handle, &left)) != nullptr;) {
                if (m->msg == CURLMSG_DONE) {
                    result = m->data.result;
                }
            }
            break;
        }
        int wait_ms = 1000;
        if (const auto left = SilenceLeft(t)) {
            if (*left <= Clock::duration::zero()) {
                result = CURLE_OPERATION_TIMEDOUT; // a stall reads as the time-out it is
                break;
            }
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, ms));
        }
        if (curl_multi_poll(multi.handle, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi.handle, h);
    return result;
}

// "{operation} failed (curl N: text)": the wording of host failures, with the client's numbers.
std::string CurlFailure(const char* operation, CURLcode code) {
    return fmt::format("{} failed (curl {}: {})", operation, static_cast<int>(code), curl_easy_strerror(code));
}

struct EasyHandle {
    CURL* handle = curl_easy_init();
    ~EasyHandle() { curl_easy_cleanup(handle); }
};

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
};

bool IsHttpsUrl(const std::string& url) {
    UrlHandle parsed;
    if (!parsed.handle || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    const bool ok = curl_url_get(parsed.handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(parsed.handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                    std::string_view(scheme) == "https" && host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
    return ok;
}

} // namespace

std::vector<u8> Download(const std::string& url, u64 max_bytes, u32 operation_ms, u32 total_ms,
                         const std::filesystem::path& trusted_certificates) {
    if (!IsHttpsUrl(url)) {
        ThrowRuntimeError("Invalid update address.");
    }
    Transfer t;
    t.start = Clock::now();
    t.max_bytes = max_bytes;
    t.total_ms = total_ms;
    t.operation_ms = operation_ms;
    if (max_bytes > 0) {
        t.body.reserve(static_cast<std::size_t>(std::min(max_bytes, kReserveCap)));
    }

    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    EasyHandle easy;
    if (global != CURLE_OK || !easy.handle) {
        ThrowRuntimeError(CurlFailure("Open the download", global != CURLE_OK ? global : CURLE_FAILED_INIT));
    }
    CURL* h = easy.handle;
    t.handle = h;
    const CURLcode set = [&] {
        CURLcode r = CURLE_OK;
        const auto opt = [&r](CURLcode c) {
            if (r == CURLE_OK) {
                r = c;
            }
        };
        opt(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
        opt(curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent));
        opt(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
        opt(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
        opt(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
        opt(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
        opt(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
        opt(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
        opt(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
        opt(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(operation_ms)));
        opt(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &RequestReady));
        opt(curl_easy_setopt(h, CURLOPT_PREREQDATA, &t));
        opt(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReceiveHeader));
        opt(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
        // A backstop only: the whole-transfer limit proper is checked after each piece.
        opt(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms) + static_cast<long>(operation_ms)));
        opt(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Receive));
        opt(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
        if (!trusted_certificates.empty()) {
            opt(curl_easy_setopt(h, CURLOPT_CAINFO, trusted_certificates.c_str()));
            opt(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
        }
        return r;
    }();
    if (set != CURLE_OK) {
        ThrowRuntimeError(CurlFailure("Open the download", set));
    }

    const CURLcode result = Perform(h, t);
    if (t.failure) {
        ThrowRuntimeError(t.failure);
    }
    if (t.answer_checked && t.refused_status != 0) {
        ThrowRuntimeError(HttpStatusMessage(static_cast<int>(t.refused_status)));
    }
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        status = 0;
    }
    if (result != CURLE_OK) {
        if (status == 200) {
            ThrowRuntimeError(CurlFailure("Download", result));
        }
        // A refused redirect also ends here, with the redirect's status.
        if (status == 0 || (status >= 300 && status < 400)) {
            ThrowRuntimeError(CurlFailure("Connect to GitHub", result));
        }
    }
    if (status != 200) {
        ThrowRuntimeError(HttpStatusMessage(static_cast<int>(status)));
    }
    return std::move(t.body);
}

std::string HttpStatusMessage(int status) { return fmt::format("GitHub answered HTTP {}.", status); }

std::string Sha256Hex(const void* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        ThrowRuntimeError("Could not compute the checksum of the update.");
    }
    std::string hex;
    hex.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    }
    return hex;
}

void VerifyAsset(const std::vector<u8>& archive, u64 size, const std::string& digest) {
    if (archive.size() != size || "sha256:" + Sha256Hex(archive.data(), archive.size()) != digest) {
        ThrowRuntimeError("The ZIP does not match the release checksum.");
    }
}

} // namespace Update
} // namespace Zeph
