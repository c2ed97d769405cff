// The life of kept clips around the dictation controller: the start-up recovery (a clip without its entry is a
// dictation this process never finished: it becomes a failed entry to retry), the pruning of the clips of finished
// dictations by the "Keep recordings" setting (at start and once a day), and the retry of a kept clip.
#pragma once

#include "app/dictation_ports.h"
#include "config/app_config.h"
#include "history/history.h"
#include "runtime/runtime.h"
#include "server/routes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick::app {

inline constexpr const char* kStoppedBeforeTranscribed = "Tarnwick stopped before this was transcribed";

// Start-up, before any dictation: turns every clip without an entry into a failed entry (engine: `mode`), then
// prunes. Returns how many were recovered.
std::size_t recover_kept_clips(const history::HistoryManager& history, const std::string& mode,
                               std::uint64_t keep_days);
// Removes the clips of finished dictations that are no longer to be kept.
void prune_kept_clips(const history::HistoryManager& history, std::uint64_t keep_days);
// Prunes once a day for as long as the runtime runs.
runtime::Task<void> prune_daily(history::HistoryManager history, config::SharedConfigHandle config);

// Transcribes the kept clip of `id` again (one attempt, the whole clip) with `engine` (empty: the entry's own) and
// updates its entry; nothing is pasted.
runtime::Task<server::RetryOutcome> retry_kept_dictation(std::shared_ptr<TranscriberPort> transcriber,
                                                         history::HistoryManager history,
                                                         config::SharedConfigHandle config, std::string id,
                                                         std::string engine);

}  // namespace tarnwick::app
