/*
 * Converts the bytes of one character set to UTF-8 by one of three routes: a built-in table for
 * latin1, iconv for the sets it has a name for, and a plain copy of ASCII bytes for the rest. The
 * constructor settles the route and opens the iconv descriptor, which the object owns until its
 * destructor. Calls to convert share that descriptor and its state, so one object must not be used
 * by two threads at once. Input that cannot be converted ends in badBytes, which words the reason.
 */
#include "datapump/connections/mariadb/charsets.h"

#include "datapump/connections/row_batch.h"

namespace orv::pump {

namespace {

// MariaDB's latin1 is Windows-1252 with its five unassigned bytes kept as the C1 controls.
static constexpr std::uint16_t kCp1252[32] = {
    0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};

// Writes one, two or three bytes, enough for code points up to 0xffff; the table and latin1 bytes
// stay below that. For example, 0x20ac becomes e2 82 ac.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

Recoder::Recoder(std::string charset) : charset_(std::move(charset)) {
  if (charset_ == "latin1") return;  // its own table below
  // iconv_open reports failure with the same value as kNone, so a set that iconv lacks and a set
  // without a name here both end up on the ASCII route.
  if (const char* name = iconvName(charset_)) cd_ = iconv_open("UTF-8", name);
}
Recoder::~Recoder() {
  if (cd_ != kNone) iconv_close(cd_);
}

// Use `out` only when the result is true: after a failed iconv call it still has its oversized
// working length.
bool Recoder::convert(std::string_view in, std::string& out, std::string& why) {
  out.clear();
  if (charset_ == "latin1") {
    // Bytes 0x80 to 0x9f go through the table, and the others are their own code point: 0x80 gives
    // 0x20ac, while 0xe9 stays 0xe9 and is written as c3 a9.
    for (unsigned char ch : in) appendUtf8(out, ch >= 0x80 && ch < 0xa0 ? kCp1252[ch - 0x80] : ch);
    return true;
  }
  if (cd_ == kNone) {
    // A character set without a converter: only its ASCII part is known to be the same.
    for (std::size_t k = 0; k < in.size(); ++k)
      if (static_cast<unsigned char>(in[k]) >= 0x80 || charset_ == "swe7")
        return badBytes(in, k, why);
    out.assign(in);
    return true;
  }
  // Puts the descriptor back in its initial state, which an earlier call that failed midway may
  // not have left it in.
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  // UTF-8 needs at most four bytes for a character, so 10 input bytes get 56 bytes of room.
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size(), room = out.size();
  char* dst = out.data();
  // The second call, without input, writes out anything the converter still holds back. On a bad
  // sequence iconv stops at its start: with 3 of 10 bytes left, the offset is 7.
  if (iconv(cd_, &src, &left, &dst, &room) == static_cast<std::size_t>(-1) ||
      iconv(cd_, nullptr, nullptr, &dst, &room) == static_cast<std::size_t>(-1))
    return badBytes(in, in.size() - left, why);
  out.resize(out.size() - room);
  return true;
}

const char* Recoder::iconvName(const std::string& cs) {
  // Names are matched exactly, in lower case. The wide sets state their byte order, so that iconv
  // does not go by a byte order mark.
  static const std::pair<const char*, const char*> kNames[] = {{"latin2", "ISO-8859-2"},
                                                               {"latin5", "ISO-8859-9"},
                                                               {"latin7", "ISO-8859-13"},
                                                               {"greek", "ISO-8859-7"},
                                                               {"hebrew", "ISO-8859-8"},
                                                               {"cp1250", "CP1250"},
                                                               {"cp1251", "CP1251"},
                                                               {"cp1256", "CP1256"},
                                                               {"cp1257", "CP1257"},
                                                               {"cp850", "CP850"},
                                                               {"cp852", "CP852"},
                                                               {"cp866", "CP866"},
                                                               {"koi8r", "KOI8-R"},
                                                               {"koi8u", "KOI8-U"},
                                                               {"gbk", "GBK"},
                                                               {"gb2312", "GB2312"},
                                                               {"big5", "BIG5"},
                                                               {"sjis", "SHIFT_JIS"},
                                                               {"cp932", "CP932"},
                                                               {"ujis", "EUC-JP"},
                                                               {"eucjpms", "EUC-JP-MS"},
                                                               {"euckr", "EUC-KR"},
                                                               {"tis620", "TIS-620"},
                                                               {"ucs2", "UCS-2BE"},
                                                               {"utf16", "UTF-16BE"},
                                                               {"utf16le", "UTF-16LE"},
                                                               {"utf32", "UTF-32BE"},
                                                               {"armscii8", "ARMSCII-8"},
                                                               {"geostd8", "GEORGIAN-PS"},
                                                               {"macroman", "MACINTOSH"},
                                                               {"macce", "MAC-CENTRALEUROPE"}};
  for (const auto& [maria, name] : kNames)
    if (cs == maria) return name;
  return nullptr;
}

// Shows up to four bytes in hex and counts from 1, so offset 7 is reported as byte 8. An offset
// equal to the input's length is allowed and shows none. The result is false so that callers can
// return it directly.
bool Recoder::badBytes(std::string_view in, std::size_t at, std::string& why) const {
  std::string shown;
  appendHex(shown, in.substr(at, 4));
  why = "the bytes from byte " + std::to_string(at + 1) + " (" + shown + ") are not " + charset_ +
        " text with a UTF-8 form";
  return false;
}

}  // namespace orv::pump
