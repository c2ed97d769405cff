// The one writer of the live settings. Every change - a save from the settings page, the permissions banner's
// dismiss, the exit prompt's remembered choice, the data reset - passes through here, so that the record in memory,
// the file, the running hotkey listener and the open pages never disagree and no later save undoes an earlier change.
#pragma once

#include "config/app_config.h"
#include "runtime/channel.h"
#include "runtime/error.h"

#include <functional>

namespace tarnwick::server {

// Any thread. Makes `next` the live record and writes it to the file in one critical section (so that concurrent
// writers reach the file in the order they reached the record), then applies it to the hotkey listener and announces
// "config:" + preset on the event stream. The live record holds the change even when the file cannot be written; the
// save's error is returned.
runtime::Status write_settings(const config::SharedConfigHandle& config, const runtime::BroadcastSender& events,
                               config::AppConfig next);

// Any thread. The same for one edit of the current live record.
runtime::Status edit_settings(const config::SharedConfigHandle& config, const runtime::BroadcastSender& events,
                              const std::function<void(config::AppConfig&)>& edit);

// Any thread. Makes the default record live, applied and announced, without writing a file (the data reset deletes
// the settings folder right after).
void reset_settings(const config::SharedConfigHandle& config, const runtime::BroadcastSender& events);

// Routes the native shell's settings changes (config::set_exit_behavior) through edit_settings on this record.
void install_as_settings_editor(const config::SharedConfigHandle& config, const runtime::BroadcastSender& events);

}  // namespace tarnwick::server
