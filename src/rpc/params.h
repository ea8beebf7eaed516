// The named parameters of one call, read by kind as the protocol's conversion table
// says. A JSON null counts as absent. Conversion failures raise ParamError (-32602).
// A served call's Params carry the function's signature: reading a parameter it does
// not declare, or as another kind, is a programming error (UndeclaredParam).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "rpc/signature.h"

namespace orv::rpc {

class ParamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UndeclaredParam : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Params {
 public:
  Params() = default;
  // Without a signature any name may be read as any kind (tests of the conversions).
  explicit Params(const boost::json::object* object) : object_(object) {}
  Params(const boost::json::object* object, const Signature& signature, std::string_view function)
      : object_(object), signature_(&signature), function_(function) {}

  bool has(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  // Wide and 8-bit text alike (UTF-8). `form` must be the declared one: the GUID and
  // SQL-literal checks read through it.
  std::string text(std::string_view name, TextForm form = TextForm::Plain) const;
  bool boolean(std::string_view name) const;

 private:
  const boost::json::value* find(std::string_view name) const;
  void checkDeclared(std::string_view name, ParamKind kind, TextForm form) const;

  const boost::json::object* object_ = nullptr;
  const Signature* signature_ = nullptr;
  std::string_view function_;
};

}  // namespace orv::rpc
