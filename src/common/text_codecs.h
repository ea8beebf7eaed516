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

// UTF-8 to UTF-16LE bytes without a byte-order mark. Never fails: a byte that cannot start
// a sequence becomes U+FFFD; continuation bytes are not checked.
std::string encodeUtf16le(std::string_view utf8);
void appendUtf16le(std::string& out, std::string_view utf8);
// UTF-16LE bytes to UTF-8. A trailing odd byte is dropped; a high surrogate takes the next
// unit as its partner, whatever it is; a lone low surrogate (or a high one in the last
// unit) is written as its own three-byte sequence.
std::string decodeUtf16le(std::string_view bytes);

// True when `text` is well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing beyond U+10FFFF. The offset of the first bad byte goes to `badAt`.
bool isValidUtf8(std::string_view text, std::size_t* badAt = nullptr);

}  // namespace orv::common::codec
