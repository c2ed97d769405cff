#include "config/key_storage.h"

#include "runtime/text.h"

namespace tarnwick::config {

std::string KeyStorage::encrypt(const std::string& text) { return runtime::trim_unicode(text); }

runtime::Result<std::string> KeyStorage::decrypt(const std::string& text) {
    std::string trimmed = runtime::trim_unicode(text);
    if (trimmed.starts_with("dpapi:")) return runtime::fail("DPAPI ciphertext cannot be decrypted on non-Windows OS");
    return trimmed;
}

}  // namespace tarnwick::config
