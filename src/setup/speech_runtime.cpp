// The speech library probe with its memory, and the private environment's creation, repair and installation.
#include "setup/speech_runtime.h"

#include "engine/offline.h"
#include "process/run.h"
#include "runtime/logging.h"
#include "runtime/text.h"
#include "setup/setup_status.h"
#include "setup/tiers.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace tarnwick::setup {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

auto log() { return runtime::logger("tarnwick_engine::setup"); }

constexpr std::size_t MAX_SHOWN_OUTPUT = 300;
constexpr const char* INSTALLING_STEP = "Installing speech runtime...";

struct ProbeMemory {
    std::mutex mutex;
    struct Entry {
        bool importable;
        Clock::time_point at;
    };
    std::map<std::string, Entry> entries;
};
ProbeMemory& probe_memory() {
    static ProbeMemory memory;
    return memory;
}

// The last interpreter search, with what it depended on.
struct InterpreterMemory {
    std::mutex mutex;
    bool known = false;
    std::string search_key;  // PATH and HOME at the time of the search
    std::optional<std::string> python;
    Clock::time_point at;
};
InterpreterMemory& interpreter_memory() {
    static InterpreterMemory memory;
    return memory;
}

std::string interpreter_search_key() {
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    // The two are told apart even when one is unset and the other empty.
    return std::string(path ? "1" : "0") + (path ? path : "") + '\0' + (home ? "1" : "0") + (home ? home : "");
}

// A remembered interpreter whose file has gone (a version removed, an environment deleted) is searched for again;
// a bare name is found through PATH, which is part of the key.
bool still_there(const std::string& python) {
    if (python.find('/') == std::string::npos) return true;
    std::error_code ec;
    return fs::exists(python, ec);
}

void forget_interpreter_search() {
    auto& memory = interpreter_memory();
    std::lock_guard lock(memory.mutex);
    memory.known = false;
}

std::mutex timeouts_mutex;
SpeechRuntimeTimeouts current_timeouts;

// Cuts at a code-point boundary so the shortened text stays valid UTF-8.
std::string shortened(std::string text) {
    if (text.size() <= MAX_SHOWN_OUTPUT) return text;
    std::size_t cut = MAX_SHOWN_OUTPUT;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "...";
}

struct ToolRun {
    bool ok = false;
    std::string failure;  // why it failed, in the tool's own words where it gave any
};

enum class Report { Quiet, LogFailure };

// Runs `python args...` with the application's environment (so pip's configuration and PIP_INDEX_URL reach pip),
// output captured, bounded by `timeout`. `pick` chooses the words of a failure from the tool's output; the whole
// output of a failure goes to the log unless the run is a routine check.
ToolRun run_tool(const std::string& python, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                 std::string (*pick)(const std::string&), Report report = Report::LogFailure) {
    auto run = process::run_captured(
        {.program = python, .arguments = args, .environment = process::merged_environment({})}, Clock::now() + timeout);
    if (!run) return {false, run.error().message()};
    if (run->exit_status == 0) return {true, {}};
    const std::string err = runtime::utf8_lossy(run->stderr_text);
    const std::string out = runtime::utf8_lossy(run->stdout_text);
    if (report == Report::LogFailure && (!runtime::is_blank(err) || !runtime::is_blank(out))) {
        std::string command = python;
        for (const auto& arg : args) command += " " + arg;
        log()->warn("{} failed:\n{}{}", command, out, err);
    }
    std::string words = pick(err);
    if (words.empty()) words = pick(out);
    if (words.empty()) {
        words = run->exit_status < 0 ? "ended by a signal" : "exit status " + std::to_string(run->exit_status);
    }
    return {false, words};
}

ToolRun probe_import(const std::string& python, Report report = Report::LogFailure) {
    return run_tool(python, {"-c", "import faster_whisper"}, speech_runtime_timeouts().probe, last_output_line,
                    report);
}

void remember_probe(const std::string& python, bool importable) {
    auto& memory = probe_memory();
    std::lock_guard lock(memory.mutex);
    memory.entries[python] = {importable, Clock::now()};
}

// A new environment that can install: its interpreter runs and has pip (a venv made without ensurepip has none).
bool environment_usable(const fs::path& environment) {
    const std::string python = runtime_python_in(environment).string();
    std::error_code ec;
    if (!fs::exists(python, ec) || !engine::OfflineEngine::is_valid_python(python)) return false;
    return run_tool(python, {"-m", "pip", "--version"}, speech_runtime_timeouts().probe, last_output_line).ok;
}

runtime::Status remove_environment(const fs::path& environment) {
    log()->info("Replacing the speech runtime environment at {}", environment.string());
    forget_speech_library_probes();
    std::error_code ec;
    fs::remove_all(environment, ec);
    if (ec) {
        return runtime::fail("Could not remove the broken speech runtime environment at " + environment.string() +
                             ": " + ec.message());
    }
    return {};
}

// Makes the environment with `base`, one of the machine's own interpreters.
runtime::Status create_environment(const fs::path& environment, const std::string& base) {
    std::error_code ec;
    fs::create_directories(environment.parent_path(), ec);
    if (ec) return runtime::fail("Could not create the speech runtime environment: " + ec.message());
    log()->info("Creating the speech runtime environment at {} with {}", environment.string(), base);
    auto made = run_tool(base, {"-m", "venv", environment.string()}, speech_runtime_timeouts().create_environment,
                         first_output_paragraph);
    if (made.ok && !environment_usable(environment)) {
        made = {false, "the new environment's interpreter or its pip does not run"};
    }
    if (!made.ok) {
        // A half-made environment would be found first by the interpreter search; it must not outlive the failure.
        fs::remove_all(environment, ec);
        return runtime::fail("Could not create the speech runtime environment: " + made.failure);
    }
    return {};
}

runtime::Status install_library(const fs::path& environment) {
    const std::string python = runtime_python_in(environment).string();
    auto pip = run_tool(python,
                        {"-m", "pip", "install", "--quiet", "--no-warn-script-location", "faster-whisper",
                         "ctranslate2"},
                        speech_runtime_timeouts().pip_install, last_output_line);
    if (!pip.ok) return runtime::fail("Failed to install the speech runtime with pip: " + pip.failure);
    return {};
}

void show_installing(std::uint32_t progress) {
    update_status([progress](SetupStatus& status) {
        status.current_step = INSTALLING_STEP;
        status.progress_percent = std::max(status.progress_percent, progress);
    });
}

}  // namespace

SpeechRuntimeTimeouts speech_runtime_timeouts() {
    std::lock_guard lock(timeouts_mutex);
    return current_timeouts;
}

void set_speech_runtime_timeouts(SpeechRuntimeTimeouts timeouts) {
    std::lock_guard lock(timeouts_mutex);
    current_timeouts = timeouts;
}

std::string last_output_line(const std::string& text) {
    std::istringstream lines(text);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (!runtime::is_blank(line)) last = runtime::trim_unicode(line);
    }
    return shortened(std::move(last));
}

std::string first_output_paragraph(const std::string& text) {
    std::istringstream lines(text);
    std::string paragraph;
    for (std::string line; std::getline(lines, line);) {
        if (runtime::is_blank(line)) {
            if (paragraph.empty()) continue;
            break;
        }
        if (!paragraph.empty()) paragraph += ' ';
        paragraph += runtime::trim_unicode(line);
    }
    return shortened(std::move(paragraph));
}

bool speech_library_importable(const std::string& python) {
    {
        auto& memory = probe_memory();
        std::lock_guard lock(memory.mutex);
        auto known = memory.entries.find(python);
        if (known != memory.entries.end() &&
            (known->second.importable ||
             Clock::now() - known->second.at < speech_runtime_timeouts().failed_probe_memory)) {
            return known->second.importable;
        }
    }
    // Status polls ask this: a missing library is the normal state before the setup, not worth a log line.
    const bool importable = probe_import(python, Report::Quiet).ok;
    remember_probe(python, importable);
    return importable;
}

std::optional<std::string> cached_system_python() {
    auto& memory = interpreter_memory();
    const std::string key = interpreter_search_key();
    {
        std::lock_guard lock(memory.mutex);
        if (memory.known && memory.search_key == key) {
            if (memory.python ? still_there(*memory.python)
                              : Clock::now() - memory.at < speech_runtime_timeouts().failed_probe_memory) {
                return memory.python;
            }
        }
    }
    // Searched without the lock: two polls at once may both search, which costs time but never a wrong answer.
    auto python = engine::OfflineEngine::resolve_system_python();
    std::lock_guard lock(memory.mutex);
    memory.known = true;
    memory.search_key = key;
    memory.python = python;
    memory.at = Clock::now();
    return python;
}

void forget_speech_library_probes() {
    {
        auto& memory = probe_memory();
        std::lock_guard lock(memory.mutex);
        memory.entries.clear();
    }
    forget_interpreter_search();
}

runtime::Status ensure_speech_runtime() {
    // However it ends, an installation may have made, replaced or removed the private environment, which the
    // interpreter search tries first: the status polls must search again.
    struct ForgetSearch {
        ~ForgetSearch() { forget_interpreter_search(); }
    } forget_search;
    auto python = engine::OfflineEngine::resolve_system_python();
    if (!python) return runtime::fail(NO_INTERPRETER_MESSAGE);
    log()->info("Verifying Python speech runtime with executable: {}", *python);
    auto satisfied = [&python] {
        remember_probe(*python, true);
        log()->info("Python speech dependencies already satisfied.");
        return runtime::Status{};
    };
    if (probe_import(*python, Report::Quiet).ok) return satisfied();

    const fs::path environment = get_runtime_dir();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(environment, ec))) {
        // A private environment without a working library (an attempt that failed half-way, a package that broke,
        // a base interpreter that was removed) is not patched: it is made anew. Without it, the machine's own
        // interpreter may turn out to have the library after all.
        if (auto removed = remove_environment(environment); !removed) return removed;
        python = engine::OfflineEngine::resolve_system_python();
        if (!python) return runtime::fail(NO_INTERPRETER_MESSAGE);
        if (probe_import(*python, Report::Quiet).ok) return satisfied();
    }

    log()->info("Installing required speech runtime components in background...");
    show_installing(98);
    if (auto created = create_environment(environment, *python); !created) return created;
    if (auto installed = install_library(environment); !installed) return installed;

    show_installing(99);
    forget_speech_library_probes();
    python = engine::OfflineEngine::resolve_system_python();
    if (!python) return runtime::fail(NO_INTERPRETER_MESSAGE);
    auto verified = probe_import(*python);
    if (!verified.ok) return runtime::fail("The speech runtime was installed but does not load: " + verified.failure);
    remember_probe(*python, true);
    // A worker started before the installation runs an interpreter without the library: the next request starts anew.
    engine::OfflineEngine::stop_worker();
    log()->info("Speech runtime installed with executable: {}", *python);
    return {};
}

}  // namespace tarnwick::setup
