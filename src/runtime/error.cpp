#include "runtime/error.h"

#include <cstring>

namespace tarnwick::runtime {

std::string Error::debug() const {
    std::string out = message_;
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
        out += ": ";
        out += c->message_;
    }
    return out;
}

std::string os_error_message(int error_number, OsErrorForm form) {
    std::string out;
    if (!form.what.empty()) {
        out += form.what;
        out += ": ";
    }
    out += std::strerror(error_number);
    if (form.with_number) out += " (os error " + std::to_string(error_number) + ")";
    return out;
}

}  // namespace tarnwick::runtime
