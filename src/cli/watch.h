// orv5_cli watch: prints each change of the configuration as it is committed, until
// interrupted.
#pragma once

#include <functional>
#include <memory>

#include "cli/rpc_client.h"

namespace orv::client {

// Makes a checked connection to the server, or tells why not (unless `quiet`) and returns
// null.
using Connector = std::function<std::unique_ptr<RpcClient>(bool quiet)>;

// Waits for changes on connections from `connect` and prints a line per change; a lost
// connection is made again, quietly, until a server answers. Returns the exit status when
// it cannot go on.
int watchChanges(const Connector& connect, bool asJson = false);

}  // namespace orv::client
