// Test helper: rewrites the configuration and history files in a tight loop until killed. The crash-safety test
// kills it with SIGKILL at arbitrary moments and then checks that both files are still complete.
#include "config/app_config.h"
#include "history/history.h"

#include <string>

int main() {
    using namespace tarnwick;
    auto history = history::HistoryManager::create();
    config::AppConfig config = config::AppConfig::load();
    for (unsigned long i = 0;; ++i) {
        config.system_prompt = "prompt " + std::to_string(i) + std::string(i % 5000, 'x');
        config.hold_threshold_ms = i;
        (void)config.save();
        history.add_entry("entry number " + std::to_string(i) + " " + std::string(i % 300, 'y'), "offline", i);
    }
}
