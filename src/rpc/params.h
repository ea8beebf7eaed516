// The named parameters of one call, read by kind as the protocol's conversion table
// says. A JSON null counts as absent. Conversion failures raise ParamError (-32602).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::rpc {

class ParamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Params {
 public:
  Params() = default;
  explicit Params(const boost::json::object* object) : object_(object) {}

  bool has(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  std::string text(std::string_view name) const;  // wide and 8-bit text alike (UTF-8)
  bool boolean(std::string_view name) const;

 private:
  const boost::json::value* find(std::string_view name) const;
  const boost::json::object* object_ = nullptr;
};

}  // namespace orv::rpc
