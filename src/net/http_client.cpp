// libcurl behind HttpClient: one easy handle per attempt, a shared connection cache per client, redirects followed
// here (not by curl) so that sensitive headers never travel to another origin.
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace tarnwick::net {
namespace {

using runtime::Error;
using runtime::Result;

// curl_global_init runs at most once per process, even when several clients are created at the
// same moment from different threads; create calls this before it makes the share handle.
void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sizes are compared first, so the three-iterator std::equal never reads past the end of b;
// "Content-Type" and "content-type" match. Response::header relies on this.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Letters, digits and the listed punctuation pass; space, colon, controls and any other byte make
// a header name invalid.
bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value may hold visible characters, spaces and tabs, never a line break: that would smuggle extra headers.
bool valid_header_value(std::string_view value) {
    // Tab passes, other bytes below 0x20 and DEL fail, and bytes from 0x80 up pass, so UTF-8 text
    // is accepted; "a\r\nX: y" fails at the '\r'.
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

// An empty name is rejected; "X-Token" passes, "X Token" fails on the space.
bool valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// The trailing side also drops CR and LF, because header lines reach on_header with their line
// ending; " text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// Yields nullopt when the URL handle cannot be made, the URL does not parse, or any of scheme,
// host and port cannot be read. The three strings are freed on every path; any that were never
// filled are still null.
std::optional<Origin> origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = Origin{scheme, host, port};
            std::transform(out->scheme.begin(), out->scheme.end(), out->scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::transform(out->host.begin(), out->host.end(), out->host.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// 300 and 304 are not in the list, so they come back to the caller as final responses.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one attempt collects while curl runs it on a pool thread.
struct Transfer {
    // settings, on_chunk and cancelled point at objects of the caller of run_attempt; they must
    // outlive curl_easy_perform.
    const ClientSettings* settings = nullptr;
    const ChunkFn* on_chunk = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    CURL* easy = nullptr;
    // The code from the latest status line; on_header resets it whenever a new response begins.
    long status = 0;
    std::vector<Header> headers;
    // Set only by the blank line that ends a final (200 or higher) response; incomplete_transfer
    // uses it to keep a Response after the transfer broke off.
    bool headers_complete = false;
    // Filled only when the chunk callback does not take the data, and bounded by max_body_bytes.
    std::string body;
    bool body_too_large = false;
    bool stopped_by_receiver = false;
    std::string redirect_url;
};

// curl hands over one complete header line per call; returning anything other than n would abort
// the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a 1xx interim one, for instance): forget the previous one.
        t.headers.clear();
        t.headers_complete = false;
        t.body.clear();
        t.status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long code = 0;
            // Reads the digits after the first space: "HTTP/2 404 \r\n" gives 404. The cap keeps a
            // long run of digits from overflowing code.
            for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
                code = code * 10 + (line[i] - '0');
                if (code > 999) break;
            }
            t.status = code;
        }
    } else if (line == "\r\n" || line == "\n") {
        // The blank line after a 1xx response leaves headers_complete false.
        if (t.status >= 200) t.headers_complete = true;
    } else {
        // Lines without a colon are skipped; repeated headers are kept as separate entries, in
        // arrival order.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t.headers.push_back(Header{std::string(trim_ows(line.substr(0, colon))),
                                       std::string(trim_ows(line.substr(colon + 1)))});
        }
    }
    return n;
}

// Returning fewer than n bytes makes curl end the transfer with a write error. Only 2xx bodies go
// to the chunk callback; error pages, redirect bodies and non-streamed requests are buffered in
// body.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.cancelled != nullptr && t.cancelled->load()) return 0;
    if (t.on_chunk != nullptr && *t.on_chunk && t.status >= 200 && t.status < 300) {
        curl_off_t length = -1;
        // curl reports -1 when the length is unknown, for instance with chunked encoding; total
        // then stays nullopt.
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> total;
        if (length >= 0) total = static_cast<std::uint64_t>(length);
        if (!(*t.on_chunk)(std::string_view(data, n), total)) {
            t.stopped_by_receiver = true;
            return 0;
        }
        return n;
    }
    // With max_body_bytes 1000, a buffered 900 and a 200-byte chunk give 1100, so the transfer
    // stops and the 900 bytes stay.
    if (t.body.size() + n > t.settings->max_body_bytes) {
        t.body_too_large = true;
        return 0;
    }
    t.body.append(data, n);
    return n;
}

// A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK. curl calls this while a transfer waits
// for data, so an abort is noticed on a stalled server too, not only when bytes arrive.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    return t.cancelled != nullptr && t.cancelled->load() ? 1 : 0;
}

// Deleters for the unique_ptrs that free curl handles on every return path.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// The whole-request bound, shared by every hop of a redirect chain.
class Deadline {
public:
    // at_ is fixed here and every hop measures against it: with 30000 ms and a first hop taking
    // 12000 ms, the second hop gets about 18000 ms.
    explicit Deadline(std::chrono::milliseconds limit) : limit_(limit), at_(Clock::now() + limit) {}

    // The time left for the next hop, or nullopt when requests are unbounded. Fails once no time is left.
    Result<std::optional<std::chrono::milliseconds>> left() const {
        // A zero or negative limit means no overall bound.
        if (limit_.count() <= 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
        if (left.count() <= 0) {
            return runtime::fail("Operation timed out after " + std::to_string(limit_.count()) + " milliseconds");
        }
        return left;
    }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds limit_;
    Clock::time_point at_;
};

// Runs on every attempt, before an easy handle exists; content_type is checked as well because
// set_body splices it into a header line.
runtime::Status check_headers(const Request& request) {
    for (const auto& h : request.headers) {
        if (!valid_header_name(h.name)) return runtime::fail("invalid HTTP header name '" + h.name + "'");
        if (!valid_header_value(h.value)) return runtime::fail("invalid value for HTTP header '" + h.name + "'");
    }
    if (!valid_header_value(request.content_type)) return runtime::fail("invalid HTTP content type");
    return {};
}

// Where to connect, how long to wait, and how to keep pooled connections. Redirects are never left to curl.
runtime::Status set_connection_options(CURL* e, const std::string& url, const ClientSettings& settings,
                                       CURLSH* share, const Deadline& deadline, char* errbuf) {
    // errbuf must outlive curl_easy_perform, since curl writes its detail text there. NOSIGNAL
    // keeps curl from using signals for time-outs, which would not mix with transfers on pool
    // threads.
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share);
    auto left = deadline.left();
    if (!left) return std::unexpected(std::move(left.error()));
    // The time-out is what remains of the whole-request deadline, not the full limit.
    if (*left) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>((*left)->count()));
    if (settings.connect_timeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    }
    if (settings.low_speed_time.count() > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.low_speed_bytes_per_s));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
    }
    // Pooled connections idle longer than this are not reused.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.pool_idle_timeout.count()));
    if (settings.tcp_keepalive.count() > 0) {
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        // The same value serves as the idle time and as the probe interval.
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count()));
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count()));
    }
    return {};
}

// The header lines handed to curl; they must live until the transfer ends. A line that could not be added is
// remembered, so the request fails instead of going out without it.
class HeaderLines {
public:
    // Expect: 100-continue would add a round trip (and a wait) before every large upload.
    explicit HeaderLines(const Request& request) : list_(curl_slist_append(nullptr, "Expect:")) {
        for (const auto& h : request.headers) {
            // "Name;" is curl's way of sending a header with an empty value.
            add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        }
    }

    // curl_slist_append returns the list head, or null while leaving the old list whole. The head
    // is released before reset because reset frees its old pointer even when that is the same
    // head, which would free the grown list.
    void add(const std::string& line) {
        curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
        if (grown == nullptr) {
            // run_attempt checks complete() after set_body, so a dropped line makes the request
            // fail.
            complete_ = false;
            return;
        }
        (void)list_.release();
        list_.reset(grown);
    }

    bool complete() const { return complete_; }
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, SlistDeleter> list_;
    bool complete_ = true;
};

// The method and the body: none for GET, a multipart form (kept alive in `mime`), or the raw body with its type.
runtime::Status set_body(CURL* e, const Request& request, HeaderLines& headers,
                         std::unique_ptr<curl_mime, MimeDeleter>& mime) {
    // A GET sends neither form nor body, whatever the request holds; a non-empty form wins over
    // body.
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        return {};
    }
    if (!request.form.empty()) {
        mime.reset(curl_mime_init(e));
        if (!mime) return runtime::fail("Failed to build the multipart body");
        for (const auto& part : request.form) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            if (p == nullptr) return runtime::fail("Failed to build the multipart body");
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
            if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
    } else {
        // POSTFIELDS keeps only the pointer, so request.body must stay unchanged until
        // curl_easy_perform returns; run_attempt holds the request for that whole time.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        // Without an explicit type curl would claim application/x-www-form-urlencoded.
        headers.add(request.content_type.empty() ? std::string("Content-Type:")
                                                 : "Content-Type: " + request.content_type);
    }
    // curl already posts for these options; PUT, PATCH or DELETE keep the body and only change the
    // verb.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    return {};
}

// All three callbacks share the one Transfer. NOPROGRESS 0 is required, or curl never calls
// on_progress and an abort would be noticed only when data arrives.
void set_callbacks(CURL* e, Transfer& t) {
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

// A transfer curl did not complete: an abort, the receiver's stop or a transport error. Once the status and headers
// had arrived, the response is kept with the error as its body error.
Result<Response> incomplete_transfer(CURLcode code, Transfer& t, const char* errbuf) {
    // The abort test comes first, so an abort seen in on_body (a write error) still reads as
    // "request aborted"; the receiver's stop comes next. body_too_large replaces curl's generic
    // write-error text.
    if (code == CURLE_ABORTED_BY_CALLBACK || (t.cancelled != nullptr && t.cancelled->load())) {
        return runtime::fail("request aborted");
    }
    if (t.stopped_by_receiver) return runtime::fail("transfer stopped by the receiver");
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (t.body_too_large) text = "response body exceeds " + std::to_string(t.settings->max_body_bytes) + " bytes";
    // Example: a 2xx whose connection drops mid-body gives this Response with the error in
    // body_error, which the file download reports as its body step.
    if (t.headers_complete) return Response{t.status, std::move(t.headers), std::move(t.body), Error(text)};
    return runtime::fail(text);
}

// The address a redirect response leads to, when this client follows redirects and the response names one.
std::optional<std::string> redirect_location(CURL* e, long status, const ClientSettings& settings) {
    // With max_redirects at 0 or below, redirects come back as plain responses. curl resolves
    // Location against the current URL even though it does not follow it; a redirect without
    // Location is returned as is.
    if (!is_redirect(status) || settings.max_redirects <= 0) return std::nullopt;
    char* location = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
        return std::nullopt;
    }
    return std::string(location);
}

// Turns `request` into the next hop of a redirect: credentials stay with their origin, and 303 (or 301/302 after
// a POST) continues as a GET without a body.
runtime::Status follow_redirect(Request& request, long status, std::string next) {
    // An unparseable current URL counts as a different origin, so sensitive headers are dropped; a
    // change from http to https, or of port, drops them too.
    const auto from = origin_of(request.url);
    const auto to = origin_of(next);
    if (!to || (to->scheme != "http" && to->scheme != "https")) {
        return runtime::fail("redirect to an unsupported address");
    }
    if (!from || !(*from == *to)) {
        std::erase_if(request.headers, [](const Header& h) { return h.sensitive; });
    }
    // 307 and 308 always keep method and body, and so do 301 and 302 for methods other than POST.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.clear();
        request.form.clear();
        request.content_type.clear();
    }
    request.url = std::move(next);
    return {};
}

// One request without following redirects: the response, and where it redirects to when that is to be followed.
struct Attempt {
    Response response;
    std::optional<std::string> location;
};

// Order matters: header checks, handle, connection options, body, header list, callbacks, then
// perform. headers and mime are locals so they outlive perform; the redirect URL is copied into a
// string before the handle is freed.
Result<Attempt> run_attempt(const Request& request, const ClientSettings& settings, CURLSH* share,
                            const Deadline& deadline, const ChunkFn* on_chunk, const std::atomic<bool>* cancelled) {
    if (auto valid = check_headers(request); !valid) return std::unexpected(std::move(valid.error()));
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return runtime::fail("Failed to create an HTTP transfer");
    CURL* e = easy.get();
    Transfer t;
    t.settings = &settings;
    t.on_chunk = on_chunk;
    t.cancelled = cancelled;
    t.easy = e;
    // Zeroed so that an empty buffer means curl wrote no detail and incomplete_transfer falls back
    // to curl_easy_strerror.
    char errbuf[CURL_ERROR_SIZE] = {0};

    if (auto set = set_connection_options(e, request.url, settings, share, deadline, errbuf); !set) {
        return std::unexpected(std::move(set.error()));
    }
    HeaderLines headers(request);
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    if (auto body = set_body(e, request, headers, mime); !body) return std::unexpected(std::move(body.error()));
    if (!headers.complete()) return runtime::fail("Failed to build the request headers");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    set_callbacks(e, t);

    const CURLcode code = curl_easy_perform(e);
    if (code != CURLE_OK) {
        auto partial = incomplete_transfer(code, t, errbuf);
        if (!partial) return std::unexpected(std::move(partial.error()));
        // A broken transfer never carries a location, so a redirect that failed mid-way is not
        // followed.
        return Attempt{std::move(*partial), std::nullopt};
    }
    Attempt attempt;
    attempt.location = redirect_location(e, t.status, settings);
    attempt.response.status = t.status;
    attempt.response.headers = std::move(t.headers);
    attempt.response.body = std::move(t.body);
    return attempt;
}

}  // namespace

// ---- Request / Response ----

Request Request::get(std::string url) {
    Request r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
}

Request Request::post_json(std::string url, std::string json_text) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(json_text);
    r.content_type = "application/json";
    return r;
}

// No content type is set here; curl writes the multipart type with its boundary.
Request Request::post_form(std::string url, std::vector<FormPart> parts) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.form = std::move(parts);
    return r;
}

// The rvalue overload lets calls chain on a temporary, as in Request::get(url).with_header(...).
Request&& Request::with_header(std::string name, std::string value, bool sensitive) && {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return std::move(*this);
}

Request& Request::with_header(std::string name, std::string value, bool sensitive) & {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return *this;
}

// The first header whose name matches without regard to case wins.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::string Response::status_text() const { return net::status_text(status); }

// Unknown codes give an empty phrase; status_text then returns only the number: 404 gives "404 Not
// Found", 299 gives "299".
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string status_text(long status) {
    std::string out = std::to_string(status);
    const auto phrase = reason_phrase(status);
    if (!phrase.empty()) {
        out += ' ';
        out += phrase;
    }
    return out;
}

// ---- client ----

struct HttpClient::Share {
    // One mutex per kind of shared data; curl locks around each use of the connection cache, DNS
    // cache and TLS sessions from concurrent transfers. The access mode is ignored, so readers
    // also exclude each other.
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks[static_cast<size_t>(data)].unlock();
    }
    ~Share() {
        if (handle != nullptr) curl_share_cleanup(handle);
    }
};

HttpClient::HttpClient(ClientSettings settings, std::unique_ptr<Share> share)
    : settings_(std::move(settings)), share_(std::move(share)) {}

HttpClient::~HttpClient() = default;

bool HttpClient::pooled() const { return share_ != nullptr; }

// USERDATA points at the heap Share; moving the unique_ptr into the client keeps that address, so
// the pointer curl holds stays valid.
Result<std::shared_ptr<HttpClient>> HttpClient::create(const ClientSettings& settings) {
    ensure_curl_global();
    auto share = std::make_unique<Share>();
    share->handle = curl_share_init();
    if (share->handle == nullptr) return runtime::fail("Failed to create the HTTP connection cache");
    bool ok = curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
              curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
              curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share.get()) == CURLSHE_OK &&
              curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) return runtime::fail("Failed to configure the HTTP connection cache");
    return std::shared_ptr<HttpClient>(new HttpClient(settings, std::move(share)));
}

// Falls back to default settings, then to a client without a share: pooled() is false and each
// transfer uses its own connections.
std::shared_ptr<HttpClient> HttpClient::create_or_default(const ClientSettings& settings) {
    if (auto client = create(settings)) return *client;
    if (auto client = create(ClientSettings{})) return *client;
    return std::shared_ptr<HttpClient>(new HttpClient(ClientSettings{}, nullptr));
}

Result<Response> HttpClient::send_blocking(const Request& request, const ChunkFn* on_chunk,
                                           const std::atomic<bool>* cancelled) const {
    // One deadline spans the whole redirect chain. current is a copy, so redirects rewrite it
    // without touching the caller's request.
    const Deadline deadline(settings_.request_timeout);
    CURLSH* share = share_ ? share_->handle : nullptr;
    Request current = request;
    for (int hops = 0;; ++hops) {
        auto attempt = run_attempt(current, settings_, share, deadline, on_chunk, cancelled);
        if (!attempt) return std::unexpected(std::move(attempt.error()));
        if (!attempt->location) return std::move(attempt->response);
        // With max_redirects 3, the redirect seen at hops 3 (the fourth response) fails, so at
        // most three redirects are followed.
        if (hops >= settings_.max_redirects) {
            return runtime::fail("too many redirects (more than " + std::to_string(settings_.max_redirects) + ")");
        }
        auto followed = follow_redirect(current, attempt->response.status, std::move(*attempt->location));
        if (!followed) return std::unexpected(std::move(followed.error()));
    }
}

// The chunk callback is copied into the job, so the transfer never points into this frame after an
// abort. self keeps the client and its share alive for the job.
runtime::Task<Result<Response>> HttpClient::perform(Request request, const ChunkFn* on_chunk) const {
    // The transfer may outlive this task (an abort stops the wait at once), so the pool job owns its inputs and a
    // flag that tells it to stop; the guard raises the flag however this frame ends.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    struct RaiseOnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        // It also fires after a normal end, when the transfer has already finished.
        ~RaiseOnExit() { flag->store(true); }
    } raise{cancelled};
    std::optional<ChunkFn> chunk_fn;
    if (on_chunk != nullptr) chunk_fn = *on_chunk;
    // A named job rather than a temporary inside co_await: g++ 12 mishandles captured temporaries there.
    auto job = [self = shared_from_this(), request = std::move(request), chunk_fn = std::move(chunk_fn),
                cancelled]() -> Result<Response> {
        return self->send_blocking(request, chunk_fn ? &*chunk_fn : nullptr, cancelled.get());
    };
    auto result = co_await runtime::run_blocking(std::move(job));
    co_return result;
}

namespace {

// Called once the connection is up, right before the request would go out: the warm-up stops there.
int stop_before_request(void*, char*, char*, int, int) { return CURL_PREREQFUNC_ABORT; }

}  // namespace

// exchange collapses concurrent warm-ups into one; the flag clears when the job ends. The connect
// limit is capped at WARM_UP_CONNECT_LIMIT and also serves as the deadline; with a share, the
// connection stays in the cache for later requests.
void HttpClient::warm_up(std::string url) const {
    if (warming_.exchange(true)) return;
    auto job = [self = shared_from_this(), url = std::move(url)] {
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (easy) {
            CURL* e = easy.get();
            char errbuf[CURL_ERROR_SIZE] = {0};
            ClientSettings bounded = self->settings_;
            if (bounded.connect_timeout.count() <= 0 || bounded.connect_timeout > WARM_UP_CONNECT_LIMIT) {
                bounded.connect_timeout = WARM_UP_CONNECT_LIMIT;
            }
            const Deadline deadline(bounded.connect_timeout);
            CURLSH* share = self->share_ ? self->share_->handle : nullptr;
            if (set_connection_options(e, url, bounded, share, deadline, errbuf)) {
                curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &stop_before_request);
                (void)curl_easy_perform(e);  // always "aborted by callback" once connected: the point of it
            }
        }
        self->warming_.store(false);
    };
    // Posted and not awaited; the job's own shared_ptr keeps the client alive.
    asio::post(runtime::blocking_pool(), std::move(job));
}

// Nothing is streamed; the body is buffered up to max_body_bytes.
runtime::Task<Result<Response>> HttpClient::send(Request request) const {
    co_return co_await perform(std::move(request), nullptr);
}

// on_chunk lives in this coroutine frame; perform copies it into the pool job.
runtime::Task<Result<Response>> HttpClient::get_streamed(Request request, ChunkFn on_chunk) const {
    co_return co_await perform(std::move(request), &on_chunk);
}

}  // namespace tarnwick::net
