// Route of the connection test of the cloud API keys: POST /api/engine/test_connection. Every outcome of the test
// is reported inside a 200 reply; only a body that is not a valid request gets the bad-request reply.
#include "engine/connection_test.h"
#include "server/responses.h"
#include "server/routes.h"

namespace tarnwick::server {
namespace {

runtime::Task<Reply> test_connection_route(const Request& request, const ServerContext&) {
    auto parsed = engine::parse_test_request(request.body);
    if (!parsed) co_return Reply(bad_request());
    const engine::ConnectionTestResult result = co_await engine::test_connection(std::move(*parsed));
    co_return Reply(json_ok_body(engine::to_json_text(result)));
}

}  // namespace

void register_engine_routes(Router& router) {
    router.add_async("POST", "/api/engine/test_connection", test_connection_route);
}

}  // namespace tarnwick::server
