#include "updater/http_get.h"

#include <curl/curl.h>

#include <memory>

namespace tarnwick::updater {

namespace {

struct Transfer {
    CURL* handle = nullptr;
    const GetHandlers* handlers = nullptr;
    bool response_reported = false;
    bool stopped = false;

    bool report_response() {
        if (response_reported) return !stopped;
        response_reported = true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (!handlers->on_response(status, static_cast<std::int64_t>(length))) stopped = true;
        return !stopped;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line != "\r\n" && line != "\n") return bytes;
    // The end of a head. Interim (1xx) and redirect heads are followed by another one; a success is final.
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300 && !transfer->report_response()) return 0;
    return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (!transfer->report_response()) return 0;
    if (!transfer->handlers->on_chunk(std::string_view(data, bytes))) {
        transfer->stopped = true;
        return 0;
    }
    return bytes;
}

}  // namespace

std::expected<void, GetFailure> http_get(const std::string& url, std::chrono::seconds timeout,
                                         const GetHandlers& handlers) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return std::unexpected(GetFailure{GetFailure::Stage::setup, "could not create a libcurl handle"});
    Transfer transfer;
    transfer.handle = handle.get();
    transfer.handlers = &handlers;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Tarnwick-Updater");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(h);
    if (transfer.stopped) return std::unexpected(GetFailure{GetFailure::Stage::stopped, {}});
    if (code == CURLE_OK) {
        // A response without a body (or one whose head was not a success) is reported here.
        if (!transfer.report_response()) return std::unexpected(GetFailure{GetFailure::Stage::stopped, {}});
        return {};
    }
    std::string message = error_text[0] ? error_text : curl_easy_strerror(code);
    if (message.empty()) message = curl_easy_strerror(code);
    const auto stage = transfer.response_reported ? GetFailure::Stage::body : GetFailure::Stage::connect;
    return std::unexpected(GetFailure{stage, std::move(message)});
}

std::string status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

}  // namespace tarnwick::updater
