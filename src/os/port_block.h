// The 256-byte block that tells clients where the server listens: the port as
// decimal digits in UTF-16LE at offset 0, zero bytes after it.
#pragma once

#include <sys/types.h>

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

// The server's own block: the file it wrote stays open, so that zeroing it reaches that very
// file however the directory changes (removed, made read-only), and never another server's
// block that has since taken its name.
class OwnPortBlock {
 public:
  OwnPortBlock() = default;
  OwnPortBlock(const OwnPortBlock&) = delete;
  OwnPortBlock& operator=(const OwnPortBlock&) = delete;
  ~OwnPortBlock() { forget(); }

  // publishPort(), keeping the file. Throws std::runtime_error.
  void publish(const std::string& path, uint16_t port);
  bool published() const { return fd_ >= 0; }
  // Whether `path` still names the file this block wrote.
  bool inPlace() const;
  // Zeroes the block when it is still ours: the file at the path is the one written and it
  // still holds our port. Empty on success (and when nothing is published), else why not.
  std::string clear();
  // Lets go of the file without touching it.
  void forget();

 private:
  int fd_ = -1;
  std::string path_;
  uint16_t port_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace orv::os
