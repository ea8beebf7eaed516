// The 256-byte block that tells clients where the server listens: the port as
// decimal digits in UTF-16LE at offset 0, zero bytes after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::os {

// Creates (or reuses) the block file, maps it shared and writes the port.
// Throws std::runtime_error when the file cannot be created or mapped.
void publishPort(const std::string& path, uint16_t port);

// Zeroes the whole block (no server runs); nothing happens when the file is missing.
void clearPort(const std::string& path);

// Reads the port a running server published; nothing when there is no usable block.
std::optional<uint16_t> readPort(const std::string& path);

}  // namespace orv::os
