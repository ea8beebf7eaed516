/*
 * Nothing is registered here; the handler argument is not used.
 */
#include "EmbeddedServer/dmCommandHandler.h"

namespace orv::server {

void RegisterEMFavouriteFunctions(TdmodCommandHandler&) {}

}  // namespace orv::server
