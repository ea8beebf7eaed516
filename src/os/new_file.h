// Creating a file that must not exist yet, so that nobody ever sees it half-written: the
// content goes to a private temporary file beside it, which is then linked to the final
// name (never replacing anything) once it is complete and on disk.
#pragma once

#include <functional>
#include <string>

namespace orv::os {

// Creates `path` (mode 0600, refusing an existing file or symlink) with the content that
// `fill` writes to the temporary file whose path it is given. On any failure, `fill`'s
// included, nothing is left behind (also none of the companions a SQLite writer makes) and the
// error is passed on. Throws std::runtime_error naming the path.
void createNewFile(const std::string& path, const std::function<void(const std::string&)>& fill);

// Writes `content` to the new file `path` as createNewFile does.
void writeNewFile(const std::string& path, const std::string& content);

}  // namespace orv::os
