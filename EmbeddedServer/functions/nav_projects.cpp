/*
 * Contributes no functions, since the registration body is empty.
 */
#include "EmbeddedServer/dmCommandHandler.h"

namespace orv::server {

void RegisterNavProjectFunctions(TdmodCommandHandler&) {}

}  // namespace orv::server
