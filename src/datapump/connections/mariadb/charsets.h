// Text of a MariaDB column in a character set other than UTF-8, made UTF-8 in the pump.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::pump {

// Text of a column in a character set other than UTF-8, read as its bytes and made UTF-8 in
// the pump: the server would turn a byte without a UTF-8 counterpart into '?' without a word.
class Recoder {
 public:
  explicit Recoder(std::string charset);
  ~Recoder();
  Recoder(const Recoder&) = delete;
  Recoder& operator=(const Recoder&) = delete;

  // MariaDB's character sets the pump reads as they are.
  static bool isUtf8(const std::string& charset) {
    return charset.empty() || charset == "utf8mb4" || charset == "utf8mb3" || charset == "utf8" ||
           charset == "ascii" || charset == "binary";
  }

  // `in` as UTF-8 in `out`; false with `why` when some bytes have no UTF-8 counterpart.
  bool convert(std::string_view in, std::string& out, std::string& why);

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  static const char* iconvName(const std::string& cs);

  bool badBytes(std::string_view in, std::size_t at, std::string& why) const;

  std::string charset_;
  iconv_t cd_ = kNone;
};

}  // namespace orv::pump
