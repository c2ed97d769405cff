// Test helper: pastes text into the focused X11 window through the real paste path (clipboard owner + XTest keys).
//   paste_tool [--keep-clipboard [--restore-delay MS]] TEXT [SECONDS_TO_STAY]
//       one paste, then it keeps serving the clipboard for a few seconds so the test can read it back. With
//       --keep-clipboard the clipboard's previous content is put back after the paste, as the setting does, after
//       the injector's own delay or MS milliseconds.
//   paste_tool [--keep-clipboard [--restore-delay MS]] --lines [--pauses BEFORE,BETWEEN,AFTER]
//       one paste per line of standard input, the text written as hex of its UTF-8 bytes (so line breaks and any
//       byte survive); each paste answers "pasted" or "error: ..." on standard output. It stays until input ends.
//       --pauses replaces the platform's paste pauses (milliseconds in all before the keys, between them, after
//       them), so a benchmark can set other waits beside the platform's.
// Log lines come first on standard output (the tool has no log file).
#include "injector/text_injector.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;
using tarnwick::injector::TextInjector;

// Pauses given in all per group (before the keys, between them, after them), the between group split over its three
// gaps in the proportions 25:35:25 of the waits first chosen for the paste.
bool parse_pauses(const char* text, tarnwick::platform::PastePauses& pauses) {
    long before = 0, between = 0, after = 0;
    if (std::sscanf(text, "%ld,%ld,%ld", &before, &between, &after) != 3 || before < 0 || between < 0 || after < 0) {
        return false;
    }
    pauses.before_keys = milliseconds(before);
    pauses.between_keys = {milliseconds(between * 25 / 85), milliseconds(between * 35 / 85),
                           milliseconds(between - between * 25 / 85 - between * 35 / 85)};
    pauses.after_keys = milliseconds(after);
    return true;
}

std::optional<tarnwick::platform::PastePauses> g_pauses;
auto g_after = tarnwick::injector::ClipboardAfterPaste::KeepText;

tarnwick::injector::PasteStatus paste(const std::string& text) {
    return g_pauses ? TextInjector::paste_text(text, *g_pauses, g_after) : TextInjector::paste_text(text, g_after);
}

bool decode_hex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned int byte = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &byte) != 1) return false;
        out.push_back(static_cast<char>(byte));
    }
    return true;
}

int report(const tarnwick::injector::PasteStatus& result) {
    if (!result) {
        std::printf("error: %s\n", result.error().error.debug().c_str());
        std::fflush(stdout);
        return 1;
    }
    std::printf("pasted\n");
    std::fflush(stdout);
    return 0;
}

int paste_lines() {
    std::string line, text;
    while (std::getline(std::cin, line)) {
        if (!decode_hex(line, text)) {
            std::printf("error: not hex\n");
            std::fflush(stdout);
            continue;
        }
        report(paste(text));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--keep-clipboard") == 0) {
        g_after = tarnwick::injector::ClipboardAfterPaste::RestorePrevious;
        --argc;
        ++argv;
        if (argc >= 3 && std::strcmp(argv[1], "--restore-delay") == 0) {
            TextInjector::restore_delay() = milliseconds(std::atol(argv[2]));
            argc -= 2;
            argv += 2;
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "--lines") == 0) {
        if (argc == 4 && std::strcmp(argv[2], "--pauses") == 0) {
            tarnwick::platform::PastePauses pauses;
            if (!parse_pauses(argv[3], pauses)) {
                std::fputs("--pauses wants BEFORE,BETWEEN,AFTER in milliseconds\n", stderr);
                return 2;
            }
            g_pauses = pauses;
        }
        return paste_lines();
    }
    if (argc < 2) {
        std::fputs("usage: paste_tool [--keep-clipboard [--restore-delay MS]] TEXT [SECONDS_TO_STAY] | "
                   "paste_tool [--keep-clipboard [--restore-delay MS]] --lines [--pauses B,K,A]\n",
                   stderr);
        return 2;
    }
    if (report(paste(argv[1])) != 0) return 1;
    const int stay = argc > 2 ? std::atoi(argv[2]) : 5;
    std::this_thread::sleep_for(std::chrono::seconds(stay));
    return 0;
}
