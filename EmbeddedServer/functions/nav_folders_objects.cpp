/*
 * The registration function does nothing with the handler it receives.
 */
#include "EmbeddedServer/dmCommandHandler.h"

namespace orv::server {

void RegisterNavFolderObjectFunctions(TdmodCommandHandler&) {}

}  // namespace orv::server
