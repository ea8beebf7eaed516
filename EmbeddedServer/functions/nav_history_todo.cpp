/*
 * A call to this registration function returns without adding anything.
 */
#include "EmbeddedServer/dmCommandHandler.h"

namespace orv::server {

void RegisterNavHistoryTodoFunctions(TdmodCommandHandler&) {}

}  // namespace orv::server
