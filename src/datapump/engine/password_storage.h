// Passwords as a project stores them: "env:NAME" reads the environment variable NAME,
// "file:PATH" the first line of that file; anything else is the password itself.
#pragma once

#include <string>

namespace orv::pump {

// Throws when the variable is not set or the file cannot be read; the message names
// the variable or file, never the password.
std::string passwordStorageDecode(const std::string& stored);

}  // namespace orv::pump
