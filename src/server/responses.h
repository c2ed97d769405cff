// The fixed reply texts of the local server. Every reply is one complete HTTP/1.1 message with "Connection: close"
// and an exact Content-Length (the event stream excepted), built in memory and written at once; an image's bytes
// follow their head in a second write straight from the embedded data. Pure functions, callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::server {

// 200 application/json with `body` as given (already compact JSON).
std::string json_ok_body(std::string_view body);
// 200 application/json with the compact form of `value`; a value that cannot be written as JSON (invalid UTF-8 in a
// text) gives an empty body. Plain `json` objects come out with ascending keys, `ordered_json` records keep their
// declared field order.
std::string json_ok(const nlohmann::json& value);
std::string json_ok(const nlohmann::ordered_json& value);
// 200 {"status":"<word>"}.
std::string json_status(std::string_view word);
// 500 {"error": message}.
std::string json_error(std::string_view message);
// 400 {"error":"invalid json"}.
std::string bad_request();
// 400 {"error": message}: a well-formed request whose value is refused, with the reason the page shows.
std::string refused_value(std::string_view message);
// 404 "Not Found", no content type.
std::string not_found();
// 403 {"error":"forbidden"}: a request from a foreign page or through a foreign host name.
std::string forbidden();
// 431 and 413: a head or a body over the server's caps.
std::string head_too_large();
std::string body_too_large();
// 200 application/json without anything else (the web manifest).
std::string json_plain(std::string_view body);
// 200 text/html; charset=utf-8.
std::string html(std::string_view body);
// The head of an image reply; `content_type` is image/png, image/jpeg or image/x-icon.
std::string image_head(std::string_view content_type, std::size_t length);
// The head that opens the event stream (no length: the stream lasts as long as the connection).
std::string event_stream_head();
// One event-stream message: "data: " + message + "\n\n".
std::string event_frame(std::string_view message);

}  // namespace tarnwick::server
