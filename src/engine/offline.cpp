// OfflineEngine: interpreter and script search, worker start-up, transcription through the persistent worker with
// the one-shot fallback, live previews and preloads.
#include "engine/offline.h"

#include "engine/offline_worker.h"
#include "process/run.h"
#include "runtime/app_paths.h"
#include "runtime/files.h"
#include "runtime/logging.h"
#include "runtime/text.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

namespace tarnwick::engine {

namespace {

auto log() { return runtime::logger("tarnwick_engine::engine::offline"); }

const char* const WORKER_SCRIPT = "offline_worker.py";

// Removes the temporary clip however the request ends (the blocking work runs to its end even when the awaiting task
// was aborted).
class TempFileGuard {
public:
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() { remove(); }
    void remove() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove(path_, ec);
        path_.clear();
    }

private:
    std::filesystem::path path_;
};

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// With the slot locked: the slot's worker when it serves `tier`, else a new one in its place.
runtime::Result<PersistentWorker*> worker_for_tier(WorkerSlot& slot, const std::string& tier) {
    if (slot.worker && slot.worker->tier == tier) return &*slot.worker;
    if (slot.worker) {
        slot.worker->process.kill_and_reap();
        slot.worker.reset();
    }
    auto started = OfflineEngine::spawn_worker_internal(tier);
    if (!started) return runtime::fail(started.error());
    slot.worker.emplace(std::move(*started));
    return &*slot.worker;
}

void drop_worker(WorkerSlot& slot) {
    if (!slot.worker) return;
    slot.worker->process.kill_and_reap();
    slot.worker.reset();
}

// Step 2 of a transcription: one exchange with the persistent worker, the slot locked throughout.
runtime::Result<WorkerText> transcribe_with_worker(const std::string& wav_path, const std::string& prompt,
                                                   const std::string& model, const std::string& language,
                                                   const std::vector<std::string>& vocabulary,
                                                   std::chrono::milliseconds reply_timeout) {
    auto& slot = worker_slot();
    std::lock_guard lock(slot.mutex);
    auto worker = worker_for_tier(slot, model);
    if (!worker) {
        log()->warn("Failed to spawn persistent speech worker ({}), falling back to one-shot runner",
                    worker.error().message());
        return runtime::fail(worker.error());
    }
    auto broken = [&slot] {
        drop_worker(slot);
        return runtime::fail("Worker IPC failed");
    };
    auto& process = (*worker)->process;
    if (!process.write_all(transcribe_request(wav_path, prompt, model, language, vocabulary) + "\n")) return broken();
    auto line = process.read_line(std::chrono::steady_clock::now() + reply_timeout);
    if (!line) return broken();
    auto reply = parse_transcribe_reply(*line);
    if (!reply) return broken();
    if (auto* failure = std::get_if<WorkerFailure>(&*reply)) return runtime::fail(failure->error);
    return std::get<WorkerText>(std::move(*reply));
}

runtime::Result<Transcript> run_one_shot(const std::string& wav_path, const std::string& prompt,
                                         const std::string& model, const std::string& language,
                                         const std::vector<std::string>& vocabulary,
                                         std::chrono::milliseconds timeout, TempFileGuard& temp_file) {
    auto start = std::chrono::steady_clock::now();
    auto python = OfflineEngine::resolve_system_python();
    if (!python) return runtime::fail(NO_PYTHON_RUNTIME_MESSAGE);
    auto script = OfflineEngine::resolve_script_path(WORKER_SCRIPT);
    std::vector<std::string> arguments = {script, wav_path, prompt, model, language};
    // The vocabulary as one JSON argument, only when there is one: the script's four-argument form stays as it was.
    if (!vocabulary.empty()) {
        arguments.push_back(nlohmann::json(vocabulary).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    auto run = process::run_captured({.program = *python,
                                      .arguments = std::move(arguments),
                                      .environment = process::merged_environment(worker_environment(model, false))},
                                     start + timeout);
    if (!run) return runtime::fail(run.error().context("Failed to execute offline transcribe fallback"));
    temp_file.remove();
    if (run->exit_status != 0) {
        auto stderr_text = runtime::utf8_lossy(run->stderr_text);
        if (stderr_text.find("faster_whisper") != std::string::npos ||
            stderr_text.find("ModuleNotFoundError") != std::string::npos) {
            return runtime::fail(OFFLINE_NOT_INITIALIZED_MESSAGE);
        }
        return runtime::fail("Offline transcription error: " + runtime::trim_unicode(stderr_text));
    }
    auto text = runtime::trim_unicode(runtime::utf8_lossy(run->stdout_text));
    if (text.empty()) return runtime::fail(NO_SPEECH_MESSAGE);
    return Transcript{std::move(text), whole_ms_since(start)};
}

runtime::Result<Transcript> transcribe_blocking(const std::filesystem::path& wav_file, const std::string& prompt,
                                                const std::string& model, const std::string& language,
                                                const std::vector<std::string>& vocabulary, std::size_t wav_bytes) {
    TempFileGuard temp_file(wav_file);
    const auto wav_path = runtime::utf8_lossy(wav_file.string());
    const auto timeout = worker_timeouts().transcription + clip_duration(wav_bytes);
    auto reply = transcribe_with_worker(wav_path, prompt, model, language, vocabulary, timeout);
    if (reply) {
        temp_file.remove();
        if (runtime::is_blank(reply->text)) return runtime::fail(NO_SPEECH_MESSAGE);
        return Transcript{std::move(reply->text), reply->latency_ms};
    }
    log()->info("Executing one-shot offline transcription fallback...");
    return run_one_shot(wav_path, prompt, model, language, vocabulary, timeout, temp_file);
}

std::optional<std::string> preview_blocking(const std::filesystem::path& wav_file) {
    TempFileGuard temp_file(wav_file);
    auto& slot = worker_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.worker) {
        auto started = OfflineEngine::spawn_worker_internal("base");
        if (!started) return std::nullopt;
        slot.worker.emplace(std::move(*started));
    }
    auto& worker = *slot.worker;
    if (!worker.process.write_all(preview_request(runtime::utf8_lossy(wav_file.string()), worker.tier) + "\n")) {
        return std::nullopt;
    }
    auto line = worker.process.read_line(std::chrono::steady_clock::now() + worker_timeouts().preview);
    if (!line) {
        // An overdue reply would arrive as the answer to the next request: such a worker cannot be kept.
        if (process::is_timeout(line.error())) drop_worker(slot);
        return std::nullopt;
    }
    return parse_preview_reply(*line);
}

}  // namespace

void OfflineEngine::stop_worker() {
    auto& slot = worker_slot();
    std::lock_guard lock(slot.mutex);
    drop_worker(slot);
}

// ---- interpreter and script ----

std::vector<std::string> python_candidates(const char* home) {
    std::vector<std::string> candidates = {
        // Tarnwick's own environment first: once the setup has made it, the worker runs where the library was put.
        runtime::utf8_lossy(runtime::runtime_python_in(runtime::runtime_dir_in(home)).string()),
        "/opt/homebrew/bin/python3",
        "/usr/local/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.14/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.13/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.12/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.11/bin/python3",
    };
    if (home) {
        candidates.push_back(std::string(home) + "/Library/Python/3.14/bin/python3");
        candidates.push_back(std::string(home) + "/.pyenv/shims/python3");
    }
    candidates.emplace_back("python3");
    return candidates;
}

std::optional<std::string> resolve_python_among(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        const bool bare = candidate.find('/') == std::string::npos;
        std::error_code ec;
        if (!bare && !std::filesystem::exists(candidate, ec)) continue;
        if (OfflineEngine::is_valid_python(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> OfflineEngine::resolve_system_python() {
    return resolve_python_among(python_candidates(std::getenv("HOME")));
}

bool OfflineEngine::is_valid_python(const std::string& path) {
    auto run = process::run_captured({.program = path,
                                      .arguments = {"-c", "import sys; sys.exit(0)"},
                                      .environment = process::merged_environment({})});
    return run && run->exit_status == 0;
}

std::string OfflineEngine::resolve_script_path(const std::string& name) {
    std::error_code ec;
    auto exe = runtime::current_executable_path();
    if (exe && exe->has_parent_path()) {
        auto folder = exe->parent_path();
        // Beside the binary in a build tree, in Resources inside the macOS bundle, in share/tarnwick beside the bin
        // folder of an installed tree (cmake --install, the Debian package).
        const std::filesystem::path installed = (folder / ".." / "share" / "tarnwick" / name).lexically_normal();
        for (const auto& candidate :
             {folder / name, folder / "scripts" / name, folder / "../Resources" / name, installed}) {
            if (std::filesystem::exists(candidate, ec)) return runtime::utf8_lossy(candidate.string());
        }
    }
    if (std::filesystem::exists(name, ec)) return name;
    if (std::filesystem::exists("tarnwick-core/" + name, ec)) return "tarnwick-core/" + name;
    return name;
}

// ---- worker start-up ----

runtime::Result<PersistentWorker> OfflineEngine::spawn_worker_internal(const std::string& tier) {
    auto python = resolve_system_python();
    if (!python) return runtime::fail(NO_PYTHON_RUNTIME_MESSAGE);
    auto script = resolve_script_path(WORKER_SCRIPT);
    auto started = process::PipedChild::spawn(
        {.program = *python,
         .arguments = {script},
         .environment = process::merged_environment(worker_environment(tier, true))},
        "worker");
    if (!started) {
        switch (started.error().stage) {
            case process::LaunchError::Stage::stdin_pipe:
                return runtime::fail(started.error().error.context("Failed to capture worker stdin"));
            case process::LaunchError::Stage::stdout_pipe:
                return runtime::fail(started.error().error.context("Failed to capture worker stdout"));
            case process::LaunchError::Stage::stderr_pipe:  // standard error is not piped
            case process::LaunchError::Stage::start:
                break;
        }
        return runtime::fail(started.error().error.context("Failed to spawn offline speech worker daemon"));
    }
    PersistentWorker worker{tier, std::move(*started)};
    const auto startup_timeout = worker_timeouts().startup;
    // A worker that broke off is abandoned (it ends at end of input); one that stalled past the bound is killed.
    auto give_up = [&worker](const runtime::Error& cause) {
        if (process::is_timeout(cause)) {
            worker.process.kill_and_reap();
        } else {
            worker.process.abandon();
        }
    };

    auto handshake = worker.process.read_line(std::chrono::steady_clock::now() + startup_timeout);
    if (!handshake) {
        give_up(handshake.error());
        return runtime::fail(handshake.error().context("Failed to read initial handshake from speech worker"));
    }
    if (auto written = worker.process.write_all(load_model_request(tier) + "\n"); !written) {
        give_up(written.error());
        return runtime::fail(written.error());
    }
    auto loaded = worker.process.read_line(std::chrono::steady_clock::now() + startup_timeout);
    if (!loaded) {
        give_up(loaded.error());
        return runtime::fail(loaded.error().context("Failed to receive model loading response from speech worker"));
    }
    log()->info("Offline speech worker daemon initialized for tier: '{}'", tier);
    return worker;
}

// ---- requests ----

runtime::Task<runtime::Result<Transcript>> OfflineEngine::process_audio_offline(std::vector<std::uint8_t> audio,
                                                                                std::string system_prompt,
                                                                                std::string model,
                                                                                std::string language,
                                                                                std::vector<std::string> vocabulary) {
    auto wav_file = temp_clip_path("tarnwick_temp_");
    if (auto written = write_private_file(wav_file, audio); !written) {
        co_return runtime::fail(written.error().context("Failed to write temporary WAV file"));
    }
    const std::size_t wav_bytes = audio.size();
    std::vector<std::uint8_t>().swap(audio);
    // The work is a named object: g++ 12 mishandles lambdas with init-captures built inside a co_await expression.
    auto work = [wav_file, system_prompt, model, language, vocabulary, wav_bytes]() -> runtime::Result<Transcript> {
        try {
            return transcribe_blocking(wav_file, system_prompt, model, language, vocabulary, wav_bytes);
        } catch (const std::exception& e) {
            std::error_code ec;
            std::filesystem::remove(wav_file, ec);
            return runtime::fail(std::string("Offline transcription task failed: ") + e.what());
        }
    };
    auto result = co_await runtime::run_blocking(std::move(work));
    co_return result;
}

runtime::Task<std::optional<std::string>> OfflineEngine::quick_preview_offline(std::vector<std::uint8_t> audio) {
    auto wav_file = temp_clip_path("tarnwick_prev_");
    if (!write_private_file(wav_file, audio)) co_return std::nullopt;
    std::vector<std::uint8_t>().swap(audio);
    auto work = [wav_file]() -> std::optional<std::string> {
        try {
            return preview_blocking(wav_file);
        } catch (const std::exception&) {
            std::error_code ec;
            std::filesystem::remove(wav_file, ec);
            return std::nullopt;
        }
    };
    auto preview = co_await runtime::run_blocking(std::move(work));
    co_return preview;
}

void OfflineEngine::preload_model(std::string tier) {
    asio::post(runtime::blocking_pool(), [tier = std::move(tier)] {
        try {
            auto& slot = worker_slot();
            std::lock_guard lock(slot.mutex);
            (void)worker_for_tier(slot, tier);
        } catch (const std::exception& e) {
            runtime::log_panic(e.what(), "offline model preload");
        }
    });
}

}  // namespace tarnwick::engine
