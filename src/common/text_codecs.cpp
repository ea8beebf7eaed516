#include "common/text_codecs.h"

#include <cstdint>
#include <cstring>

#include "common/ascii.h"

namespace orv::common::codec {

// Both encoders below size their output once and write through a pointer: wide memos
// are the bulk of a dataset like the server list, and appending byte by byte cost more
// than reading the rows.
void appendBase64(std::string& out, std::string_view in) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t at = out.size();
  // Every started group of three bytes takes four digits: 4 bytes give (4 + 2) / 3 * 4 = 8. The
  // pointer is taken after the resize, which may move the buffer; for the same reason `in` must
  // not view `out`.
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes. The
  // loop leaves i on the first of the zero to two leftover bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    p[0] = table[v >> 18];
    p[1] = table[(v >> 12) & 63];
    p[2] = table[(v >> 6) & 63];
    p[3] = table[v & 63];
    p += 4;
  }
  if (i + 1 == in.size()) {
    // One leftover byte fills two digits, the second padded with four zero bits: "M" (0x4D) gives
    // 19 and 16, so "TQ==".
    uint32_t v = b[i] << 16;
    p[0] = table[v >> 18];
    p[1] = table[(v >> 12) & 63];
    p[2] = '=';
    p[3] = '=';
  } else if (i + 2 == in.size()) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8;
    p[0] = table[v >> 18];
    p[1] = table[(v >> 12) & 63];
    p[2] = table[(v >> 6) & 63];
    p[3] = '=';
  }
}

std::string encodeBase64(std::string_view in) {
  std::string out;
  appendBase64(out, in);
  return out;
}

std::string decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    // At most 12 bits are pending here, so the 24-bit mask only drops bits already written out.
    // For "TQ==", 19 and 16 make 1232 with 12 bits; shifted right by 4 that is 77, "M", and the
    // last 4 bits are never written.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string decodeUtf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xE000) {
      // Only a pair is a character; a surrogate alone would make no UTF-8 text.
      const bool paired =
          cp < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000;
      if (paired) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

namespace {

// The length of the well-formed sequence that starts at p[i], or 0 when there is none
// there; `bad` then gets how many bytes make its maximal ill-formed part (one replacement
// character stands for them, as Unicode recommends).
std::size_t sequenceAt(const unsigned char* p, std::size_t i, std::size_t n, std::size_t& bad) {
  const unsigned char c = p[i];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  if (i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
    k = 2;
    while (k < len && i + k < n && (p[i + k] & 0xC0) == 0x80) ++k;
  }
  if (k == len) return len;
  bad = k;
  return 0;
}

}  // namespace

void appendUtf16le(std::string& out, std::string_view s) {
  // Every input byte yields at most two output bytes (a four-byte sequence, a surrogate
  // pair, is the only case of four), so twice the input is always enough.
  const size_t at = out.size();
  out.resize(at + s.size() * 2);
  char* p = out.data() + at;
  auto unit = [&p](uint32_t u) {
    p[0] = static_cast<char>(u & 0xFF);
    p[1] = static_cast<char>(u >> 8);
    p += 2;
  };
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, b + i, 8);
      if (w & 0x8080808080808080ull) break;
      for (int k = 0; k < 8; ++k) unit(b[i + k]);
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = b[i];
    if (c < 0x80) {
      unit(c);
      ++i;
      continue;
    }
    // The common well-formed two- and three-byte forms first, then the full check.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (b[i + 1] & 0xC0) == 0x80) {
      unit((c & 0x1Fu) << 6 | (b[i + 1] & 0x3Fu));
      i += 2;
      continue;
    }
    if (c >= 0xE1 && c <= 0xEC && i + 2 < n && (b[i + 1] & 0xC0) == 0x80 &&
        (b[i + 2] & 0xC0) == 0x80) {
      unit((c & 0x0Fu) << 12 | (b[i + 1] & 0x3Fu) << 6 | (b[i + 2] & 0x3Fu));
      i += 3;
      continue;
    }
    size_t bad = 0;
    const size_t len = sequenceAt(b, i, n, bad);
    uint32_t cp;
    if (len == 2) {
      cp = (c & 0x1F) << 6 | (b[i + 1] & 0x3F);
    } else if (len == 3) {
      cp = (c & 0x0F) << 12 | (b[i + 1] & 0x3F) << 6 | (b[i + 2] & 0x3F);
    } else if (len == 4) {
      cp = (c & 0x07) << 18 | (b[i + 1] & 0x3F) << 12 | (b[i + 2] & 0x3F) << 6 | (b[i + 3] & 0x3F);
    } else {
      // Neither a surrogate nor a character the bytes do not spell may reach a client.
      cp = 0xFFFD;
    }
    i += len ? len : bad;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string encodeUtf16le(std::string_view s) {
  std::string out;
  appendUtf16le(out, s);
  return out;
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  // The unsigned type matters: a negative char would give a negative index into digits.
  for (unsigned char c : bytes) {
    *p++ = digits[c >> 4];
    *p++ = digits[c & 15];
  }
}

std::string encodeHex(std::string_view bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

std::optional<std::string> decodeHex(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = ascii::hexValue(digits[i]), lo = ascii::hexValue(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool isValidUtf8(std::string_view text, std::size_t* badAt) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = sequenceAt(p, i, n, bad);
    if (len == 0) {
      if (badAt) *badAt = i;
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace orv::common::codec
