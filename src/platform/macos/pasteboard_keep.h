// Which pasteboard content "Keep my clipboard" reads before a paste, to put it back after: only types that are
// cheap to read and to write back (text, rich text, HTML, URLs, file URLs and the markers other programs use to say
// a content is concealed or transient). Reading an image, a document or a promised file would make the owning
// application render it (a file promise even writes the files) and may raise the system's pasteboard privacy alert.
// Plain C++ with no Apple headers, so that tests build it on any system. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform::macos {

// True for a type that announces a promise (a file promise, or the old files-promise type): its item is never read.
bool is_promise_type(std::string_view type);

// True for a type whose data is kept.
bool is_cheap_type(std::string_view type);

// The types to read, item by item, for the pasteboard whose items carry `item_types`. Empty (nothing is read, and
// the dictated text stays on the pasteboard) when the pasteboard is empty, when any item carries a promise, or when
// any item has no cheap type: putting back only part of what was copied would be worse than not putting it back.
std::vector<std::vector<std::string>> types_to_keep(const std::vector<std::vector<std::string>>& item_types);

}  // namespace tarnwick::platform::macos
