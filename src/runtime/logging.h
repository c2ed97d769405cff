// Process-wide logging: one named logger per module over one shared sink. Lines look like
// "2026-01-02T03:04:05.123456Z  INFO tarnwick_engine::audio: message" (UTC, six fractional digits, five-character
// level). INFO and above only. Until init_logging runs, lines go to standard output.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace tarnwick::runtime {

// Installs the log destination: the file tarnwick.log under $HOME/Library/Application Support/Tarnwick when HOME is
// set and the file opens for appending, standard output otherwise. Safe to call more than once; later calls are
// ignored (the first destination stays).
void init_logging();

// Path of the log file for the current HOME, or empty when HOME is unset.
std::string log_file_path();

// The logger for a module target such as "tarnwick_engine::audio". Created on first use; thread-safe.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Logs "💥 PANIC: " + what + " at " + where at ERROR on the "tarnwick_engine" target. Used for exceptions that
// escape a task or thread; never prints to the terminal by itself.
void log_panic(const std::string& what, const std::string& where);

// Ends the process with `status` once every logger has written out what it holds, without static destructors: the
// engine, server and key threads still run, and exit() would tear down the loggers and the state they use under
// them. Files are written atomically as they change, so only the log needs the flush.
[[noreturn]] void flush_logs_and_exit(int status);

}  // namespace tarnwick::runtime
