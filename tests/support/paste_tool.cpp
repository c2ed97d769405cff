// Test helper: pastes text into the focused X11 window through the real paste path (clipboard owner + XTest keys).
//   paste_tool TEXT [SECONDS_TO_STAY]
//       one paste, then it keeps serving the clipboard for a few seconds so the test can read it back.
//   paste_tool --lines [--pauses BEFORE,BETWEEN,AFTER]
//       one paste per line of standard input, the text written as hex of its UTF-8 bytes (so line breaks and any
//       byte survive); each paste answers "pasted" or "error: ..." on standard output. It stays until input ends.
//       --pauses replaces the paste's fixed pauses (milliseconds in all before the keys, between them, after them),
//       each group's steps scaled in proportion, so a benchmark can measure the paste with shorter pauses.
// Log lines come first on standard output (the tool has no log file).
#include "injector/text_injector.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;
using tarnwick::injector::TextInjector;

// The injector's own pause steps, in the order it takes them: two before the keys, three between, one after.
constexpr long kDefaultSteps[] = {25, 50, 25, 35, 25, 150};
constexpr int kGroupOfStep[] = {0, 0, 1, 1, 1, 2};
constexpr long kDefaultGroupTotal[] = {75, 85, 150};

bool parse_pauses(const char* text, long totals[3]) {
    return std::sscanf(text, "%ld,%ld,%ld", &totals[0], &totals[1], &totals[2]) == 3 && totals[0] >= 0 &&
           totals[1] >= 0 && totals[2] >= 0;
}

// Scales each pause the injector asks for by its group's new total, recognising the step by its place in the paste
// (a paste that failed ends after the fifth step, so the count restarts there).
void install_scaled_pauses(const long totals[3]) {
    static long group_totals[3];
    static int step = 0;
    std::copy(totals, totals + 3, group_totals);
    TextInjector::pause_function() = [](milliseconds asked) {
        if (step >= 5 && asked.count() != kDefaultSteps[5]) step = 0;
        const int group = kGroupOfStep[step];
        step = (step + 1) % 6;
        const long scaled = asked.count() * group_totals[group] / kDefaultGroupTotal[group];
        std::this_thread::sleep_for(milliseconds(scaled));
    };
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
        report(TextInjector::paste_text(text));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--lines") == 0) {
        if (argc == 4 && std::strcmp(argv[2], "--pauses") == 0) {
            long totals[3];
            if (!parse_pauses(argv[3], totals)) {
                std::fputs("--pauses wants BEFORE,BETWEEN,AFTER in milliseconds\n", stderr);
                return 2;
            }
            install_scaled_pauses(totals);
        }
        return paste_lines();
    }
    if (argc < 2) {
        std::fputs("usage: paste_tool TEXT [SECONDS_TO_STAY] | paste_tool --lines [--pauses B,K,A]\n", stderr);
        return 2;
    }
    if (report(TextInjector::paste_text(argv[1])) != 0) return 1;
    const int stay = argc > 2 ? std::atoi(argv[2]) : 5;
    std::this_thread::sleep_for(std::chrono::seconds(stay));
    return 0;
}
