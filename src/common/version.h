// The version of the project's programs: one number, the CMake project's, which `--version`
// of each program and rpc.discover's info.version print.
#pragma once

namespace orv::common {

// "5.0.0".
const char* programVersion();

}  // namespace orv::common
