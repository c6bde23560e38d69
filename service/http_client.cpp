/*
 * Sends one blocking HTTP request per call through a fresh libcurl handle and returns its status,
 * body or error text, with the body capped at 8 MiB and an optional flag that aborts the transfer.
 * formEncode joins percent-escaped name=value pairs with '&'.
 */
#include "http_client.h"

#include <memory>

#include <curl/curl.h>

namespace {

// Returning the full byte count tells libcurl every byte was taken.
size_t collect(char *data, size_t size, size_t count, void *into) {
    static_cast<std::string *>(into)->append(data, size * count);
    return size * count;
}

// A nonzero return makes libcurl abort the transfer, so raising the flag ends a request
// mid-flight.
int progress(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return cancel && static_cast<const std::atomic<bool> *>(cancel)->load() ? 1 : 0;
}

// Anything bigger than this is not a reply we asked for.
constexpr size_t MAX_REPLY = 8 << 20;

// Returning 0, fewer than offered, makes libcurl fail with a write error. For example, a body
// already holding 8 MiB plus any further chunk ends the request, and httpCall then clears the
// partial body.
size_t collectBounded(char *data, size_t size, size_t count, void *into) {
    auto *body = static_cast<std::string *>(into);
    if (body->size() + size * count > MAX_REPLY) return 0;
    return collect(data, size, count, into);
}

}  // namespace

HttpReply httpCall(const HttpCall &call) {
    HttpReply reply;
    std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        reply.error = "cannot start a request";
        return reply;
    }
    CURL *c = curl.get();
    curl_slist *headers = nullptr;
    for (const std::string &h : call.headers) headers = curl_slist_append(headers, h.c_str());
    // The list must outlive curl_easy_perform, since libcurl keeps only the pointer; it is freed
    // when the function returns.
    std::unique_ptr<curl_slist, void (*)(curl_slist *)> headerList(headers, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBounded);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, call.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "mibo-service");
    if (!call.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, call.caFile.c_str());
    if (call.cancel) {
        // The progress callback is only called once NOPROGRESS is turned off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, (void *)call.cancel);
    }
    if (call.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
        // An explicit size sends the body exactly, even when it holds zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, (long)call.body.size());
    } else if (call.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    CURLcode result = curl_easy_perform(c);
    // On any failure the status stays 0 and the partial body is dropped.
    if (result != CURLE_OK) {
        reply.error = curl_easy_strerror(result);
        reply.body.clear();
        return reply;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>> &fields) {
    std::string out;
    for (const auto &[name, value] : fields) {
        // For example, "a b" becomes "a%20b"; a null result from escaping leaves that side empty.
        char *n = curl_easy_escape(nullptr, name.c_str(), (int)name.size());
        char *v = curl_easy_escape(nullptr, value.c_str(), (int)value.size());
        if (!out.empty()) out += '&';
        out += std::string(n ? n : "") + "=" + (v ? v : "");
        curl_free(n);
        curl_free(v);
    }
    return out;
}
