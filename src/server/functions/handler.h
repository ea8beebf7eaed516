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
using rpc::declare::about;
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
using rpc::declare::within;

// Parameters that several functions take with one meaning, described once.
constexpr rpc::ParamSpec kServerIdParam = guid("ServerID", "the registered server");
constexpr rpc::ParamSpec kNewFolderNameParam =
    text("NewFolderName", "the folder's name, at most 256 characters");
constexpr rpc::ParamSpec kTreeAttributesParam =
    text("aTREEATTRIBUTES", "the node's state in the client's tree, stored as sent");
constexpr rpc::ParamSpec kPositionParam = integer("Position", "the position in its folder");
constexpr rpc::ParamSpec kProjectIdParam = integer("ProjectID", "the navigator project");

}  // namespace orv::server
