// What every function file starts from: the command-handler module with its modes, the
// checks for GUID and number texts, and short names for the types a handler touches.
#pragma once

#include "server/command_handler.h"
#include "server/param_text.h"

namespace orv::server {

using FT = rpc::FieldType;
using rpc::Caller;
using rpc::Params;
using rpc::Value;
using rpc::declare::boolean;
using rpc::declare::guid;
using rpc::declare::integer;
using rpc::declare::integerOrText;
using rpc::declare::required;
using rpc::declare::returnsDataset;
using rpc::declare::returnsInteger;
using rpc::declare::returnsNothing;
using rpc::declare::sqlLiteral;
using rpc::declare::text;
using rpc::declare::withNote;

}  // namespace orv::server
