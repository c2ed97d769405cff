// Routes of the microphone list: the input devices the capture layer sees and the configured device name.
#include "audio/audio_engine.h"
#include "server/responses.h"
#include "server/routes.h"

namespace tarnwick::server {

namespace {

// The list is read on the blocking pool: the first use of the capture layer brings the sound system up, which
// must not stall the other tasks of the runtime.
runtime::Task<Reply> audio_devices(const Request&, const ServerContext& ctx) {
    auto config = ctx.config;  // the handle, kept across the wait
    std::vector<std::string> devices = co_await runtime::run_blocking([] { return audio::list_input_devices(); });
    const std::string current = config->get().audio_device;
    co_return json_ok(nlohmann::json{{"current", current}, {"devices", devices}});
}

}  // namespace

void register_audio_routes(Router& router) { router.add_async("GET", "/api/audio/devices", audio_devices); }

}  // namespace tarnwick::server
