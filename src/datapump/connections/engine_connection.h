// The part of a database engine's connection that is the same for every engine: it owns one
// client handle, opens its readers and writers on it, and makes an unopened copy of itself
// for a transfer that runs beside others.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "datapump/connections/connection.h"

namespace orv::pump {

// `Derived` provides, for a handle `h` (a `Handle::pointer`):
//   std::unique_ptr<RowReader> reader(h, sourceName, unquoted, options);
//   std::unique_ptr<RowWriter> writer(h, tableName, sourceColumns, options, unquoted);
//   std::unique_ptr<Derived> unopened() const;  // a new connection of the same kind
template <class Derived, class Handle>
class EngineConnection : public Connection {
 public:
  using Pointer = typename Handle::pointer;

  explicit EngineConnection(const Capabilities& capabilities) : Connection(capabilities) {}

  void disconnect() override { handle_.reset(); }
  bool connected() const override { return handle_ != nullptr; }

  std::unique_ptr<RowReader> openReader(const std::string& sourceName,
                                        const ReadOptions& options) override {
    return derived().reader(open(), sourceName, noObjectDelimiter(), options);
  }

  std::unique_ptr<RowWriter> openWriter(const std::string& tableName,
                                        const std::vector<Column>& sourceColumns,
                                        const WriteOptions& options) override {
    return derived().writer(open(), tableName, sourceColumns, options, noObjectDelimiter());
  }

  std::unique_ptr<Connection> newLike() const override {
    std::unique_ptr<Derived> c = static_cast<const Derived&>(*this).unopened();
    c->settings() = settings_;
    return c;
  }

 protected:
  // The handle of an open connection; throws when it is not open.
  Pointer open() {
    if (!handle_) throw std::runtime_error("Connection to " + description() + " is not open");
    return handle_.get();
  }

  Handle handle_;

 private:
  Derived& derived() { return static_cast<Derived&>(*this); }
};

}  // namespace orv::pump
