// The offline mode's speech runtime: whether the speech library imports in an interpreter (remembered per
// interpreter, so that the settings page's status polls stay cheap), and installing the library into Tarnwick's
// private virtual environment when it does not. A private environment is needed because the interpreters that
// systems ship today refuse installations into themselves (externally managed). Everything here waits on child
// processes: call it from blocking-pool threads only.
#pragma once

#include "runtime/error.h"

#include <chrono>
#include <optional>
#include <string>

namespace tarnwick::setup {

// Shown when no interpreter can be found to run the worker or to create the private environment.
inline constexpr const char* NO_INTERPRETER_MESSAGE =
    "No Python 3 interpreter was found. Install Python 3, then retry the offline setup.";

// True when `python` imports the speech library. A success is remembered until forget_speech_library_probes(); a
// failure only briefly (see SpeechRuntimeTimeouts), so a library the user installs by hand is noticed without a
// restart.
bool speech_library_importable(const std::string& python);
// The interpreter the offline worker would use (OfflineEngine::resolve_system_python), remembered so that the
// settings page's status polls do not start an interpreter each time: a version manager's wrapper takes a good part
// of a second to start. A found interpreter is kept while PATH and HOME stay as they were and its file is still
// there; "none found" is believed only as briefly as a failed library probe, so an interpreter the user installs is
// noticed without a restart.
std::optional<std::string> cached_system_python();

// Drops every remembered probe, the interpreter search's included: after an installation (it may have made the
// private environment, which is searched first), and after the data reset removed that environment.
void forget_speech_library_probes();

// Makes the speech library importable for the offline worker. Probes the interpreter the worker would use; when the
// import fails, creates the private environment (or replaces a broken one), installs the library into it with its
// own pip (pip's configuration and PIP_INDEX_URL choose the package index) and probes again. Reports the step in
// the setup status record. Fails with a message for the user that says what failed, with the tool's last words.
runtime::Status ensure_speech_runtime();

// Bounds on the child processes of an installation; pip's own network time-outs apply inside its bound.
struct SpeechRuntimeTimeouts {
    std::chrono::milliseconds probe{120'000};
    std::chrono::milliseconds create_environment{300'000};
    std::chrono::milliseconds pip_install{1'800'000};
    // How long a failed import is believed: long enough for a page that polls every second, short enough that a
    // library the user installs by hand is seen at once.
    std::chrono::milliseconds failed_probe_memory{5'000};
};
SpeechRuntimeTimeouts speech_runtime_timeouts();
// Tests shorten the bounds; call while no installation runs.
void set_speech_runtime_timeouts(SpeechRuntimeTimeouts timeouts);

// The last non-blank line of a tool's output, trimmed and shortened to a readable length ("" when there is none).
std::string last_output_line(const std::string& text);
// The first paragraph of a tool's output (up to the first blank line) on one line, shortened likewise.
std::string first_output_paragraph(const std::string& text);

}  // namespace tarnwick::setup
