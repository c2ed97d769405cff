// The mark on the key events Tarnwick posts itself (the paste keys), so that its own event tap can tell them from the
// user's keys. Core Graphics carries it in the event's source user-data field. Frameworks: ApplicationServices.
#pragma once

#import <ApplicationServices/ApplicationServices.h>

#include <cstdint>

namespace tarnwick::platform::macos {

// Any value no other program would pick: "TRNW" in ASCII.
inline constexpr std::int64_t kSyntheticEventTag = 0x54524E57;

inline void tag_as_synthetic(CGEventRef event) {
    CGEventSetIntegerValueField(event, kCGEventSourceUserData, kSyntheticEventTag);
}

inline bool is_synthetic(CGEventRef event) {
    return CGEventGetIntegerValueField(event, kCGEventSourceUserData) == kSyntheticEventTag;
}

}  // namespace tarnwick::platform::macos
