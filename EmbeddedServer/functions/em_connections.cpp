/*
 * An empty registration function, so calling it has no effect.
 */
#include "EmbeddedServer/dmCommandHandler.h"

namespace orv::server {

void RegisterEMConnectionFunctions(TdmodCommandHandler&) {}

}  // namespace orv::server
