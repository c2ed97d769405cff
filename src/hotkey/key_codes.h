// The key vocabulary every platform speaks to the hotkey module: macOS virtual key codes and the Core Graphics event
// flag masks. Platform key sources translate their own key names into these values.
#pragma once

#include <cstdint>

namespace tarnwick::hotkey {

using KeyCode = std::uint16_t;
using KeyFlags = std::uint64_t;

namespace key {
inline constexpr KeyCode V = 9;  // with Command, the paste keys
inline constexpr KeyCode Return = 36;
inline constexpr KeyCode Tab = 48;
inline constexpr KeyCode Space = 49;
inline constexpr KeyCode Delete = 51;
inline constexpr KeyCode Escape = 53;
inline constexpr KeyCode RightCommand = 54;
inline constexpr KeyCode Command = 55;
inline constexpr KeyCode Shift = 56;
inline constexpr KeyCode CapsLock = 57;
inline constexpr KeyCode Option = 58;
inline constexpr KeyCode Control = 59;
inline constexpr KeyCode RightShift = 60;
inline constexpr KeyCode RightOption = 61;
inline constexpr KeyCode RightControl = 62;
inline constexpr KeyCode Function = 63;
inline constexpr KeyCode Help = 114;
inline constexpr KeyCode Home = 115;
inline constexpr KeyCode PageUp = 116;
inline constexpr KeyCode ForwardDelete = 117;
inline constexpr KeyCode End = 119;
inline constexpr KeyCode PageDown = 121;
inline constexpr KeyCode LeftArrow = 123;
inline constexpr KeyCode RightArrow = 124;
inline constexpr KeyCode DownArrow = 125;
inline constexpr KeyCode UpArrow = 126;

constexpr bool is_arrow(KeyCode code) { return code >= LeftArrow && code <= UpArrow; }
}  // namespace key

namespace flag {
inline constexpr KeyFlags DeviceRightCommand = 0x10;
inline constexpr KeyFlags DeviceRightOption = 0x40;
inline constexpr KeyFlags Shift = 0x20000;
inline constexpr KeyFlags Control = 0x40000;
inline constexpr KeyFlags Alternate = 0x80000;
inline constexpr KeyFlags Command = 0x100000;
inline constexpr KeyFlags NumericPad = 0x200000;
inline constexpr KeyFlags SecondaryFn = 0x800000;
}  // namespace flag

}  // namespace tarnwick::hotkey
