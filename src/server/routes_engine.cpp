// Routes of the connection test of the cloud API keys; registered by build_router() (see server/routes.h for the pattern).
#include "server/responses.h"
#include "server/routes.h"

namespace tarnwick::server {

void register_engine_routes(Router& /*router*/) {}

}  // namespace tarnwick::server
