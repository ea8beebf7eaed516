// checkLength: the one check of declared text lengths.
#include <stdexcept>

#include "server/sql/procedures/em_procedures.h"

namespace orv::server {

void checkLength(const std::string& text, size_t max, const char* column) {
  if (text.size() <= max) return;  // never more characters than bytes
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars > max)
    throw std::runtime_error(std::string(column) + " is longer than " + std::to_string(max) +
                             " characters.");
}

}  // namespace orv::server
