// The byte and text encodings that travel inside JSON texts and files: base64, hex digits,
// and UTF-16LE (what wide memos carry).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::common::codec {

// Base64 with the standard alphabet and '=' padding.
std::string encodeBase64(std::string_view bytes);
void appendBase64(std::string& out, std::string_view bytes);
// Lenient, as clients have always been read: characters outside the alphabet (padding,
// line breaks) are skipped, and bits that make no whole byte at the end are dropped.
std::string decodeBase64(std::string_view text);

// Two lower-case hex digits per byte, no prefix.
std::string encodeHex(std::string_view bytes);
void appendHex(std::string& out, std::string_view bytes);
// Digits in either case; nothing for an odd count or a character that is not a digit.
std::optional<std::string> decodeHex(std::string_view digits);

// UTF-8 to UTF-16LE bytes without a byte-order mark. Never fails: what is not well-formed
// UTF-8 (a stray or missing continuation byte, an overlong form, a surrogate, anything
// beyond U+10FFFF) becomes U+FFFD, one for each maximal ill-formed part.
std::string encodeUtf16le(std::string_view utf8);
void appendUtf16le(std::string& out, std::string_view utf8);
// UTF-16LE bytes to UTF-8, always well-formed. A trailing odd byte is dropped; a surrogate
// that is not half of a pair becomes U+FFFD.
std::string decodeUtf16le(std::string_view bytes);

// True when `text` is well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing beyond U+10FFFF. The offset of the first bad byte goes to `badAt`.
bool isValidUtf8(std::string_view text, std::size_t* badAt = nullptr);

}  // namespace orv::common::codec
