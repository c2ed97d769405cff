// Routes over the user's data: the live configuration (read and save), the transcript history, and the reset that
// deletes the settings folder, the downloaded models and the private speech runtime, and forgets the records in
// memory.
#include "config/vocabulary.h"
#include "history/recordings.h"
#include "runtime/logging.h"
#include "setup/setup_status.h"
#include "setup/speech_runtime.h"
#include "setup/tiers.h"
#include "server/responses.h"
#include "server/routes.h"
#include "server/settings_writer.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

namespace tarnwick::server {

namespace {

void remove_tree_quietly(const std::filesystem::path& path) {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

Reply save_config(const Request& request, const ServerContext& ctx) {
    auto parsed = config::parse_config_text(request.body);
    if (!parsed) return bad_request();
    // Every engine request carries the vocabulary: a list beyond the bounds is refused whole, with the reason.
    if (auto problem = config::word_lists_problem(*parsed)) return refused_value(*problem);
    if (!config::valid_keep_recordings_days(parsed->keep_recordings_days)) {
        return refused_value("Recordings are kept for 0, 1, 7 or 30 days");
    }
    parsed->vocabulary = config::within_vocabulary_limits(std::move(parsed->vocabulary));
    const config::AppConfig next = std::move(*parsed);
    // The live record holds the change either way; a file that could not be written is said, not hidden behind an
    // ok, or the settings would silently be gone at the next start.
    const runtime::Status saved = write_settings(ctx.config, ctx.events, next);
    if (next.mode == "offline" && ctx.preload_model) {
        asio::post(ctx.executor, [preload = ctx.preload_model, model = next.offline_model]() mutable {
            preload(std::move(model));
        });
    }
    if (!saved) {
        const std::string message = "Failed to save settings: " + saved.error().message();
        runtime::logger("tarnwick_engine::server")->error("{}", message);
        return json_error(message);
    }
    return json_status("ok");
}

Reply history_listing(const Request&, const ServerContext& ctx) {
    auto [stats, entries] = ctx.history.get_stats_and_entries();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // One listing of the folder rather than a look-up per entry.
    std::set<std::string> with_clip;
    for (const auto& clip : history::recordings::list_clips()) with_clip.insert(clip.id);
    for (const auto& entry : entries) {
        nlohmann::ordered_json item = history::to_json(entry);
        if (with_clip.contains(entry.id)) item["audio"] = true;
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json body;
    body["entries"] = std::move(list);
    body["stats"] = history::to_json(stats);
    return json_ok(body);
}

Reply delete_history_entry(const Request& request, const ServerContext& ctx) {
    auto body = parse_json_body(request.body);
    if (!body) return bad_request();
    auto id = body->find("id");
    if (id == body->end() || !id->is_string()) return bad_request();
    ctx.history.delete_entry(id->get<std::string>());
    return json_status("ok");
}

// The records in memory are reset before the files go, so that nothing running meanwhile writes the old settings
// or history back: after a reset the app holds what a fresh start would read (the keys included).
Reply reset_data(const Request&, const ServerContext& ctx) {
    reset_settings(ctx.config, ctx.events);
    ctx.history.forget_all();
    remove_tree_quietly(setup::get_models_root());
    remove_tree_quietly(setup::get_runtime_dir());
    remove_tree_quietly(config::AppConfig::config_path().parent_path());
    // After the files are gone, so no query in between re-reads them.
    setup::forget_speech_library_probes();
    setup::forget_status_unless_installing();
    return json_status("ok");
}

}  // namespace

void register_data_routes(Router& router) {
    router.add("GET", "/api/config",
               [](const Request&, const ServerContext& ctx) -> Reply { return json_ok(config::to_json(ctx.config->get())); });
    router.add("POST", "/api/config", save_config);
    router.add("GET", "/api/history", history_listing);
    router.add("POST", "/api/history/delete", delete_history_entry);
    router.add("POST", "/api/reset-data", reset_data);
}

}  // namespace tarnwick::server
