// Test helper: pastes its first argument into the focused X11 window through the real paste path (clipboard owner +
// XTest keys), then keeps serving the clipboard for a few seconds so the test can read it back.
#include "injector/text_injector.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: paste_tool TEXT [SECONDS_TO_STAY]\n", stderr);
        return 2;
    }
    auto result = tarnwick::injector::TextInjector::paste_text(argv[1]);
    if (!result) {
        std::printf("error: %s\n", result.error().debug().c_str());
        return 1;
    }
    std::printf("pasted\n");
    std::fflush(stdout);
    const int stay = argc > 2 ? std::atoi(argv[2]) : 5;
    std::this_thread::sleep_for(std::chrono::seconds(stay));
    return 0;
}
