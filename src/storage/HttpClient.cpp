/*
 * Runs one blocking HTTP exchange on the calling thread, and percent-encodes text for URLs.
 * HttpTransfer drives a single easy handle through a multi handle, because the multi handle's poll
 * can be woken from another thread when a stop is asked for. Body chunks pass through CollectBody
 * into the answer, and transport failures leave as EHttpError. Handles, header list and stop
 * callback are scoped objects, so each way out cleans up.
 */
#include "storage/HttpClient.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "vesk/Version.hpp"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

struct TCurlEasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TCurlMultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct TCurlListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct TBodySink {
    std::string* Body;
    std::size_t MaxBytes;
};

// The cap is checked before appending, so Body never outgrows MaxBytes: with a cap of 100 and 90
// bytes held, a chunk of 10 is taken and one of 11 is refused whole. libcurl takes a return value
// other than the chunk's size as a write error.
std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<TBodySink*>(user);
    const std::size_t bytes = size * count;
    if (sink.Body->size() + bytes > sink.MaxBytes) return 0;  // makes the transfer fail
    sink.Body->append(data, bytes);
    return bytes;
}

void CurlCheck(CURLcode code) {
    if (code != CURLE_OK) throw EHttpError(curl_easy_strerror(code));
}

}  // namespace

THttpAnswer HttpTransfer(const std::string& url, const std::string* postBody,
                         const std::vector<std::string>& headers, Clock::time_point deadline,
                         std::stop_token stop, std::size_t maxBytes) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A zero must not get through: libcurl does not read a time-out of 0 as one that has expired.
    if (left <= 0) throw EHttpError("time-out");

    std::unique_ptr<CURL, TCurlEasyFree> easy(curl_easy_init());
    if (!easy) throw EHttpError("cannot create an HTTP transfer");
    CURL* e = easy.get();
    THttpAnswer answer;
    char errorText[CURL_ERROR_SIZE] = {};
    CurlCheck(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
    CurlCheck(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText));
    CurlCheck(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    // An address may come from a downloaded description or a bot's setting: never let it name
    // a file or another protocol.
    CurlCheck(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    CurlCheck(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    CurlCheck(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left)));
    CurlCheck(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left)));
    CurlCheck(curl_easy_setopt(e, CURLOPT_USERAGENT, (std::string("Vesk/") + kVersion).c_str()));
    CurlCheck(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""));
    CurlCheck(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CollectBody));
    TBodySink sink{&answer.Body, maxBytes};
    CurlCheck(curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink));
    std::unique_ptr<curl_slist, TCurlListFree> headerList;
    for (const auto& header : headers) {
        curl_slist* grown = curl_slist_append(headerList.get(), header.c_str());
        if (!grown) throw EHttpError("out of memory for HTTP headers");
        // Once the list exists its head stays the same, so a reset without this release would free
        // the very list being kept. If the append fails, headerList still owns the old one.
        headerList.release();
        headerList.reset(grown);
    }
    if (headerList) CurlCheck(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get()));
    if (postBody) {
        // libcurl does not copy the body, so postBody must stay alive and unchanged until the
        // transfer ends. The explicit size lets it hold zero bytes.
        CurlCheck(curl_easy_setopt(e, CURLOPT_POSTFIELDS, postBody->data()));
        CurlCheck(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(postBody->size())));
    } else {
        CurlCheck(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
        CurlCheck(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L));
    }

    std::unique_ptr<CURLM, TCurlMultiFree> multi(curl_multi_init());
    if (!multi) throw EHttpError("cannot create an HTTP transfer");
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, e) != CURLM_OK) throw EHttpError("cannot start transfer");
    // Declared after both handles, so the easy handle is detached before either of them is freed.
    struct TDetach {
        CURLM* M;
        CURL* E;
        ~TDetach() { curl_multi_remove_handle(M, E); }
    } detach{m, e};
    // Wakes the poll below at once when the thread is asked to stop.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });

    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) throw EHttpError("transfer failed");
        // Looked at before the stop request, so an exchange that has just finished is still
        // returned.
        if (running == 0) break;
        if (stop.stop_requested()) throw EHttpError("stopped");
        if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK)
            throw EHttpError("transfer failed");
    }
    // curl_multi_perform reports only trouble with the multi handle; the transfer's own result,
    // such as a refused connection or a body over the cap, comes in the DONE message.
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    if (result != CURLE_OK) throw EHttpError(errorText[0] ? errorText : curl_easy_strerror(result));
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.Status);
    return answer;
}

std::string UrlEncode(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would give a negative index into Hex. A space
    // (0x20) becomes %20, and the bytes C3 A9 become %C3%A9.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

}  // namespace vesk
