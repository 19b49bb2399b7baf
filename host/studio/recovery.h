// Recovery copies of unsaved work: one slot per studio process under the data folder's
// "recovery" folder, held by a file lock for the studio's whole life, so that only the
// slots of studios that have ended are offered to the next one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "http.h"

namespace qs {

// The largest accepted copy: the project-file limit of the page.
inline constexpr std::size_t kMaxRecoveryCopy = 8388608;

class RecoveryStore;

// Takes a fresh slot under dataFolder + "/recovery" (made 0700) and holds its lock until
// closeRecovery. Never fails: a store whose folder cannot be used answers its requests
// with errors, and the studio runs on without it.
std::shared_ptr<RecoveryStore> openRecovery(const std::string& dataFolder);

// Ends the slot's life: an empty slot is removed, a slot with a copy is left for the next
// studio, and the lock is released. Requests after this are refused.
void closeRecovery(RecoveryStore& store);

// Whether `text` is a recovery copy of the agreed shape: a JSON object with exactly the
// members "version" (1), "time" (a number), "parts" (a whole number), "account" (a string
// or null), "game" (null or an object of "id" (32 lower-case hex digits), "name" (a
// string) and "revision" (a whole number)) and "project" (an object whose "format" is
// "quarro-build").
bool isRecoveryCopy(std::string_view text);

// Answers "/recovery" (this studio's slot: GET lists the copies that may be offered, PUT
// stores this studio's copy, DELETE removes it) and "/recovery/ID" (a copy of an ended
// studio: GET reads it, DELETE removes it).
void serveRecovery(RecoveryStore& store, http::ResponseWriter& w, http::Request& r);

namespace platform {
// Replaces folder/name with `bytes` so that the change survives a crash or power loss
// and is never seen half done: a new file (mode 0600) written and flushed, renamed over
// the old one, then the folder flushed. On failure the old file is unchanged.
Error replaceFileDurably(const std::string& folder, const std::string& name, std::string_view bytes);
// Removes folder/name (missing is fine) and flushes the folder.
Error removeFileDurably(const std::string& folder, const std::string& name);
// Renames folder/from to folder/to, replacing `to`, and flushes the folder.
Error renameDurably(const std::string& folder, const std::string& from, const std::string& to);
}  // namespace platform

}  // namespace qs
