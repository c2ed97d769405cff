#include "app/kept_recordings.h"

#include "app/text_replacements.h"
#include "history/recordings.h"
#include "runtime/files.h"
#include "runtime/logging.h"

#include <chrono>
#include <set>

namespace tarnwick::app {

namespace {

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::recordings"); }

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

std::size_t recover_kept_clips(const history::HistoryManager& history, const std::string& mode,
                               std::uint64_t keep_days) {
    const auto [stats, entries] = history.get_stats_and_entries();
    std::set<std::string> known;
    for (const auto& entry : entries) known.insert(entry.id);
    std::size_t recovered = 0;
    for (const auto& clip : history::recordings::list_clips()) {
        if (known.contains(clip.id)) continue;
        const std::uint64_t bytes = file_size_or_zero(clip.path);
        const history::DictationRecord record{clip.id, mode,
                                              clip.content_type == "audio/wav" ? history::recordings::wav_duration_ms(bytes) : 0};
        history.add_failed(record, kStoppedBeforeTranscribed, clip.modified_unix_seconds);
        log()->warn("Found the clip of an unfinished dictation ({}): kept in the history to retry", clip.id);
        ++recovered;
    }
    prune_kept_clips(history, keep_days);
    return recovered;
}

void prune_kept_clips(const history::HistoryManager& history, std::uint64_t keep_days) {
    const auto [stats, entries] = history.get_stats_and_entries();
    std::set<std::string> finished;
    for (const auto& entry : entries) {
        if (!entry.failed()) finished.insert(entry.id);
    }
    const auto doomed =
        history::recordings::clips_to_prune(history::recordings::list_clips(), finished, keep_days, now_seconds());
    for (const std::string& id : doomed) history::recordings::delete_clip(id);
    if (!doomed.empty()) log()->info("Removed {} kept recording(s) past their keeping time", doomed.size());
}

runtime::Task<void> prune_daily(history::HistoryManager history, config::SharedConfigHandle config) {
    for (;;) {
        co_await runtime::sleep(std::chrono::hours(24));
        prune_kept_clips(history, config->get().keep_recordings_days);
    }
}

runtime::Task<server::RetryOutcome> retry_kept_dictation(std::shared_ptr<TranscriberPort> transcriber,
                                                         history::HistoryManager history,
                                                         config::SharedConfigHandle config, std::string id,
                                                         std::string engine) {
    server::RetryOutcome outcome;
    const auto entry = history.find(id);
    const auto clip = history::recordings::find_clip(id);
    if (!entry || !clip || clip->content_type != "audio/wav") co_return outcome;
    auto bytes = runtime::read_file(clip->path);
    if (!bytes) co_return outcome;
    outcome.found = true;

    config::AppConfig settings = config->get();
    settings.mode = !engine.empty() ? engine : entry->engine.value_or(entry->mode);
    const RecordedClip recorded{WavImage(bytes->begin(), bytes->end()), std::nullopt};
    log()->info("Retrying dictation {} with the {} engine", id, settings.mode);
    DispatchAttempt attempt = co_await transcriber->attempt_clip(settings, recorded);
    if (attempt.result) {
        const std::string text = apply_replacements(attempt.result->first, settings.replacements);
        bool on_disk = false;
        outcome.entry = history.complete_entry(id, text, attempt.result->second, settings.mode, &on_disk);
        if (outcome.entry) {
            outcome.ok = true;
            if (on_disk && settings.keep_recordings_days == 0) history::recordings::delete_clip(id);
            co_return outcome;
        }
        outcome.error = "No speech detected";
    } else {
        outcome.error = engine::describe(attempt.failure, attempt.result.error().message());
        log()->error("Retry of dictation {} failed: {}", id, attempt.result.error().debug());
    }
    outcome.entry = history.fail_entry(id, outcome.error, settings.mode);
    co_return outcome;
}

}  // namespace tarnwick::app
