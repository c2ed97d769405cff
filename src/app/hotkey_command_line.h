// `tarnwick --hotkey press|release|toggle|cancel`: hands one hold-key command to the Tarnwick running on this
// machine (its local server, as a local tool, with no Origin) and ends. Compositors bind it to keys where no key
// source of Tarnwick's own sees the keyboard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::app {

struct CommandLineResult {
    int exit_code = 0;   // 0 sent, 1 no Tarnwick answered or it refused, 2 usage
    std::string message; // for standard error; empty on success
};

// Sends the command to 127.0.0.1:`port`. Blocks for at most a few seconds.
CommandLineResult send_hotkey_command(std::string_view action, std::uint16_t port);

// main()'s entry for "--hotkey": runs the command, prints any message to standard error, returns the exit status.
int run_hotkey_command_line(int argc, char** argv);

}  // namespace tarnwick::app
