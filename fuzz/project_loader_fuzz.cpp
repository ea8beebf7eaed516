// The data pump's project loader on arbitrary file contents. It reads from a file, so
// each input is written to one scratch file first.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "datapump/engine/pump_project.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed, so that the clean-up at exit can still read it.
  static const std::string& path = *[] {
    auto p = new std::string("/tmp/orv5-fuzz-project-" + std::to_string(::getpid()) + ".json");
    std::atexit([] { std::remove(path.c_str()); });
    return p;
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    orv::pump::PumpProject project;
    project.loadFromFile(path);
  } catch (const std::exception&) {
    // A refused file is an answer; crashes, hangs and sanitizer reports are findings.
  }
  return 0;
}
