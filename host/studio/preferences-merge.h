// Merging a change into the stored preferences document without touching what it leaves
// alone, and the entity tag that names one version of the document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qs {

// `stored` with `change` merged in, member by member: where both hold an object under
// the same name, the two objects are merged the same way; any other member of `change`
// replaces the stored value or is added at the end of its object. Members that `change`
// does not name keep their stored bytes, spacing and order. Both texts must be JSON
// objects (isJsonObjectText); `stored` may be absent (nothing stored yet).
std::string mergeDocument(std::optional<std::string_view> stored, std::string_view change);

// The strong entity tag of a stored document, quoted as it goes into ETag and If-Match.
std::string documentTag(std::string_view document);

// Whether an If-Match field value (a list of tags, or "*") admits `tag`.
bool tagMatches(std::string_view ifMatch, std::string_view tag);

}  // namespace qs
