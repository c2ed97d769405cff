// Key source without a display. Needs nothing.
#include "platform/headless/headless_key_source.h"

namespace tarnwick::platform::headless {

namespace {
class NullKeySource final : public KeySource {
public:
    bool start_events(KeyEventSink) override { return false; }
    bool is_key_down(std::uint16_t) override { return false; }
    std::uint64_t current_flags() override { return 0; }
    void set_swallowed_keys(std::vector<std::uint16_t>) override {}
    bool post_key_up(std::uint16_t) override { return false; }
};
}  // namespace

std::shared_ptr<KeySource> make_key_source() { return std::make_shared<NullKeySource>(); }

}  // namespace tarnwick::platform::headless
