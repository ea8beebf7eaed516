// Spatial values between MariaDB and the pump. MariaDB stores a geometry as a 4-byte
// little-endian SRID followed by WKB; the pump carries it as EWKB (WKB whose outer type word
// has 0x20000000 set and is followed by the SRID), so that one blob holds the shape and its
// SRID for every destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::pump {

// MariaDB's stored form as EWKB (plain WKB when the SRID is 0); false with `why` set when
// it is not an SRID followed by valid WKB.
bool mariaGeometryToEwkb(std::string_view stored, std::string& out, std::string& why);

// EWKB or plain WKB (SRID 0) in either byte order as MariaDB's stored form, little-endian
// throughout; false with `why` set when it is not valid WKB of two-dimensional geometry,
// the only kind MariaDB holds.
bool ewkbToMariaGeometry(std::string_view wkb, std::string& out, std::string& why);

}  // namespace orv::pump
