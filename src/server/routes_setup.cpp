// Routes of the offline model setup; registered by build_router() (see server/routes.h for the pattern).
#include "server/responses.h"
#include "server/routes.h"

namespace tarnwick::server {

void register_setup_routes(Router& /*router*/) {}

}  // namespace tarnwick::server
