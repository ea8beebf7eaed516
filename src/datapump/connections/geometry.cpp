/*
 * Rewrites a geometry between MariaDB's stored form and EWKB by walking the WKB once and emitting
 * each value little-endian as it is checked. Both public functions run one WkbCopier: geometry()
 * reads a header, then points, rings or members, calling itself for nested geometries, and atEnd()
 * must follow to refuse leftover bytes. The copier shares a read position and a byte order among
 * its methods, and writes no SRID itself. Each function therefore puts the SRID where its own
 * target format wants it.
 */
#include "datapump/connections/geometry.h"

#include <array>

namespace orv::pump {
namespace {

constexpr std::uint32_t kSridFlag = 0x20000000;
constexpr std::uint32_t kZFlag = 0x80000000;
constexpr std::uint32_t kMFlag = 0x40000000;
// A collection nested deeper than this is taken as malformed rather than recursed into.
constexpr int kMaxDepth = 64;

// Shifting makes the byte order independent of the machine: 0x20000001 comes out as 01 00 00 20.
void putU32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>(v >> (8 * k) & 0xff);
}

// Reads WKB in either byte order and writes it back little-endian, checking its structure.
class WkbCopier {
 public:
  WkbCopier(std::string_view in, std::string& out, std::string& why)
      : in_(in), out_(out), why_(why) {}

  // One geometry; `srid` receives an EWKB SRID, allowed only on the outermost geometry.
  bool geometry(int depth, std::uint32_t expected, std::uint32_t* srid) {
    if (depth > kMaxDepth) return fail("collections nest too deeply");
    if (pos_ >= in_.size()) return fail("it ends early");
    const unsigned char order = static_cast<unsigned char>(in_[pos_++]);
    if (order > 1) return fail("byte order " + std::to_string(order) + " is neither 0 nor 1");
    // The order holds for one geometry, and each member sets it anew. A parent has read its count
    // before its first member, so nothing of the parent is read in a member's order.
    big_ = order == 0;
    std::uint32_t type;
    if (!u32(type)) return false;
    // Z and M can be marked by the EWKB flag bits or by the ISO numbering, where 1001 is a point
    // with Z; both are refused here.
    if (type & (kZFlag | kMFlag) || (type & 0x0fffffff) >= 1000)
      return fail("it has Z or M coordinates, which MariaDB cannot hold");
    if (type & kSridFlag) {
      if (!srid) return fail("an inner geometry carries an SRID");
      if (!u32(*srid)) return false;
    }
    type &= 0x0fffffff;
    if (type < 1 || type > 7) return fail("geometry type " + std::to_string(type) + " is unknown");
    // An `expected` of 0 accepts any kind, as for the outermost geometry and members of a type 7
    // collection. A type 5 passes 5 - 3 = 2, so its members must be linestrings.
    if (expected && type != expected)
      return fail("a member of a multi-geometry has type " + std::to_string(type));
    out_ += '\1';
    putU32(out_, type);
    switch (type) {
      case 1:
        return points(1);
      case 2:
        return pointList();
      case 3: {
        std::uint32_t rings;
        if (!count(rings, 4)) return false;
        for (std::uint32_t i = 0; i < rings; ++i)
          if (!pointList()) return false;
        return true;
      }
      default: {
        std::uint32_t n;
        // The smallest member takes 9 bytes: 1 for the byte order, 4 for the type and 4 for a
        // count of zero.
        if (!count(n, 9)) return false;
        // Multipoint, multilinestring and multipolygon hold their single kind.
        const std::uint32_t member = type == 7 ? 0 : type - 3;
        for (std::uint32_t i = 0; i < n; ++i)
          if (!geometry(depth + 1, member, nullptr)) return false;
        return true;
      }
    }
  }

  bool atEnd() { return pos_ == in_.size() || fail("bytes follow the geometry"); }

 private:
  bool fail(const std::string& what) {
    why_ = what;
    return false;
  }

  bool u32(std::uint32_t& v) {
    if (in_.size() - pos_ < 4) return fail("it ends early");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t b = static_cast<unsigned char>(in_[pos_ + (big_ ? k : 3 - k)]);
      v = v << 8 | b;
    }
    pos_ += 4;
    return true;
  }

  // A count of items of at least `minBytes` each, copied out; checked against what is left
  // so that a corrupt count cannot make anything large.
  bool count(std::uint32_t& n, std::size_t minBytes) {
    if (!u32(n)) return false;
    // The product is taken in 64 bits, since a count of 0xffffffff times 16 would wrap in 32 and
    // pass the test.
    if (static_cast<std::uint64_t>(n) * minBytes > in_.size() - pos_) return fail("it ends early");
    putU32(out_, n);
    return true;
  }

  bool pointList() {
    std::uint32_t n;
    return count(n, 16) && points(n);
  }

  bool points(std::uint32_t n) {
    const std::size_t bytes = static_cast<std::size_t>(n) * 16;
    // A single point comes here without a count, so this is its only length check.
    if (in_.size() - pos_ < bytes) return fail("it ends early");
    if (!big_) {
      out_.append(in_.substr(pos_, bytes));
    } else {
      // Each coordinate is an 8-byte double, reversed on its own so that x stays before y.
      for (std::size_t k = 0; k < bytes; k += 8)
        for (int b = 7; b >= 0; --b) out_ += in_[pos_ + k + static_cast<std::size_t>(b)];
    }
    pos_ += bytes;
    return true;
  }

  std::string_view in_;
  std::string& out_;
  std::string& why_;
  std::size_t pos_ = 0;
  bool big_ = false;
};

}  // namespace

bool mariaGeometryToEwkb(std::string_view stored, std::string& out, std::string& why) {
  if (stored.size() < 4) {
    why = "it is shorter than an SRID";
    return false;
  }
  std::uint32_t srid = 0;
  for (int k = 3; k >= 0; --k) srid = srid << 8 | static_cast<unsigned char>(stored[k]);
  std::string wkb;
  WkbCopier copy(stored.substr(4), wkb, why);
  if (!copy.geometry(0, 0, nullptr) || !copy.atEnd()) return false;
  out.clear();
  if (srid == 0) {
    out = std::move(wkb);
    return true;
  }
  // The copier wrote the type little-endian and it is at most 7, so wkb[1] holds all of it. A
  // point with SRID 4326 becomes 01, 01 00 00 20, e6 10 00 00 and then its coordinates, taken from
  // offset 5.
  std::uint32_t type = static_cast<unsigned char>(wkb[1]) | kSridFlag;
  out += wkb[0];
  putU32(out, type);
  putU32(out, srid);
  out.append(wkb, 5);
  return true;
}

bool ewkbToMariaGeometry(std::string_view wkb, std::string& out, std::string& why) {
  std::uint32_t srid = 0;
  // The SRID is known only once the header has been read, so four bytes are held for it and filled
  // in after the walk. On failure `out` is left partly written.
  out.assign(4, '\0');
  WkbCopier copy(wkb, out, why);
  if (!copy.geometry(0, 0, &srid) || !copy.atEnd()) return false;
  for (int k = 0; k < 4; ++k)
    out[static_cast<std::size_t>(k)] = static_cast<char>(srid >> (8 * k) & 0xff);
  return true;
}

}  // namespace orv::pump
