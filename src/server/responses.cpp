#include "server/responses.h"

#include <fmt/format.h>

namespace tarnwick::server {

namespace {

std::string reply(std::string_view status_line, std::string_view content_type, std::string_view body) {
    std::string out;
    out.reserve(128 + body.size());
    out.append("HTTP/1.1 ").append(status_line).append("\r\n");
    if (!content_type.empty()) out.append("Content-Type: ").append(content_type).append("\r\n");
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n");
    out.append(body);
    return out;
}

constexpr std::string_view kJson = "application/json";

template <typename Json>
std::string dump_or_empty(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

}  // namespace

std::string json_ok_body(std::string_view body) { return reply("200 OK", kJson, body); }
std::string json_ok(const nlohmann::json& value) { return json_ok_body(dump_or_empty(value)); }
std::string json_ok(const nlohmann::ordered_json& value) { return json_ok_body(dump_or_empty(value)); }

std::string json_status(std::string_view word) {
    return json_ok(nlohmann::json{{"status", std::string(word)}});
}

std::string json_error(std::string_view message) {
    const nlohmann::json body{{"error", std::string(message)}};
    return reply("500 Internal Server Error", kJson, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string bad_request() { return reply("400 Bad Request", kJson, R"({"error":"invalid json"})"); }
std::string refused_value(std::string_view message) {
    const nlohmann::json body{{"error", std::string(message)}};
    return reply("400 Bad Request", kJson, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
std::string not_found() { return reply("404 Not Found", "", "Not Found"); }
std::string forbidden() { return reply("403 Forbidden", kJson, R"({"error":"forbidden"})"); }
std::string head_too_large() {
    return reply("431 Request Header Fields Too Large", kJson, R"({"error":"request head too large"})");
}
std::string body_too_large() { return reply("413 Payload Too Large", kJson, R"({"error":"request body too large"})"); }
std::string json_plain(std::string_view body) { return reply("200 OK", kJson, body); }
std::string html(std::string_view body) { return reply("200 OK", "text/html; charset=utf-8", body); }

std::string image_head(std::string_view content_type, std::size_t length) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                       content_type, length);
}

std::string event_stream_head() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
           "keep-alive\r\n\r\n";
}

std::string event_frame(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 8);
    out.append("data: ").append(message).append("\n\n");
    return out;
}

}  // namespace tarnwick::server
