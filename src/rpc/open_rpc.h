// rpc.discover: the OpenRPC 1.2.6 description of a function group, generated from the
// signatures its functions were registered with.
#pragma once

#include <string>
#include <string_view>

#include "rpc/function_group.h"

namespace orv::rpc {

// The document for every function in `group`, in the order they were added.
std::string openRpcDocument(const FunctionGroup& group, std::string_view title,
                            std::string_view version);

// Adds rpc.discover to `group`. The document is built on the first call, when the group
// is complete, and shared by every later answer.
void addDiscover(FunctionGroup& group, std::string title, std::string version);

}  // namespace orv::rpc
