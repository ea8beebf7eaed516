/*
 * Adds no functions: the registration body is empty.
 */
#include "EmbeddedServer/dmCommandHandler.h"

namespace orv::server {

void RegisterCatalogTemplateFunctions(TdmodCommandHandler&) {}

}  // namespace orv::server
