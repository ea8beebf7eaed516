/*
 * Registering through this function leaves the command handler unchanged.
 */
#include "EmbeddedServer/dmCommandHandler.h"

namespace orv::server {

void RegisterEMBackupRestoreFunctions(TdmodCommandHandler&) {}

}  // namespace orv::server
