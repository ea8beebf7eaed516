/*
 * Returns the ORV5_VERSION macro, so the version is fixed at compile time.
 */
#include "common/version.h"

namespace orv::common {

const char* programVersion() {
  return ORV5_VERSION;
}

}  // namespace orv::common
