/*
 * Registration here is a no-op that ignores its handler.
 */
#include "EmbeddedServer/dmCommandHandler.h"

namespace orv::server {

void RegisterNavNoteReportFunctions(TdmodCommandHandler&) {}

}  // namespace orv::server
