// Permission queries and settings hints of the Linux shell (see permissions_linux.cpp). Any thread.
#pragma once

namespace tarnwick::platform::linux_shell {

void check_permissions(bool* accessibility, bool* microphone);
void request_microphone_permission();
void open_accessibility_settings();
void open_microphone_settings();

}  // namespace tarnwick::platform::linux_shell
