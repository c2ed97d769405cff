#include "runtime/error.h"

namespace tarnwick::runtime {

std::string Error::debug() const {
    std::string out = message_;
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
        out += ": ";
        out += c->message_;
    }
    return out;
}

}  // namespace tarnwick::runtime
