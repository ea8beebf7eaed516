// What an object leaves on the io_context may run after the object is gone: a timer that
// had fired before it was cancelled still runs its handler, and so does a post. A handler
// wrapped by the object's token runs only while the object lives. Serving thread only.
#pragma once

#include <memory>
#include <utility>

namespace orv::server {

class LifeToken {
 public:
  template <class F>
  auto guard(F f) const {
    return [alive = std::weak_ptr<const int>(alive_), f = std::move(f)](auto&&... args) mutable {
      if (!alive.expired()) f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace orv::server
