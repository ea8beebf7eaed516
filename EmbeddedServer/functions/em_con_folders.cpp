/*
 * The registration call here returns at once, adding nothing.
 */
#include "EmbeddedServer/dmCommandHandler.h"

namespace orv::server {

void RegisterEMConFolderFunctions(TdmodCommandHandler&) {}

}  // namespace orv::server
