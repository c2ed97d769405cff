// libFuzzer target for the request-head rules: any bytes go through the same steps a connection takes (head end,
// lossy decoding, request line, declared length, sender check), and the invariants that the connection code relies
// on are checked. Build and run: tests/fuzz/run_http_fuzz.sh. (The routing lookup itself is a map find and a prefix
// compare over the request line's words, covered by the unit tests.)
#include "runtime/text.h"
#include "server/http_parse.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto end = server::find_head_end(bytes);
    const std::size_t start = server::body_start(bytes);
    if (end) {
        if (bytes.substr(*end, 4) != "\r\n\r\n" || start != *end + 4) std::abort();
    } else if (start != size + 4) {
        std::abort();
    }
    // Searching from any split point never finds a different terminator than the whole search.
    for (std::size_t from : {std::size_t{0}, size / 2, size}) {
        const auto partial = server::find_head_end(bytes, from >= 3 ? from - 3 : 0);
        if (partial && (!end || *partial < *end)) std::abort();
    }

    const std::string text = runtime::utf8_lossy(bytes);
    if (!runtime::is_valid_utf8(text)) std::abort();
    if (auto line = server::parse_request_line(text)) {
        if (line->method.empty() || line->path.empty()) std::abort();
        if (text.find(line->method) == std::string::npos || text.find(line->path) == std::string::npos) std::abort();
    }
    (void)server::declared_content_length(text);
    (void)server::sender_allowed(text, 19842);
    return 0;
}
