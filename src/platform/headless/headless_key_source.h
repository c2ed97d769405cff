// The key source of a process without a display: no key is ever down, no event is delivered, nothing is swallowed.
#pragma once

#include "platform/key_source.h"

#include <memory>

namespace tarnwick::platform::headless {

std::shared_ptr<KeySource> make_key_source();

}  // namespace tarnwick::platform::headless
