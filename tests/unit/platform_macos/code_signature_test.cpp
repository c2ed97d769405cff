// The requirement an update's signature must meet: the running copy's identifier and Developer ID team, and nothing
// read from a signature may change what the requirement says.
#include "platform/macos/code_signature.h"

#include <gtest/gtest.h>

namespace tarnwick::platform::macos {
namespace {

TEST(CodeSignature, DeveloperIdRequirementOfTheRunningTeam) {
    EXPECT_EQ(developer_id_requirement("AB12CD34EF", "app.tarnwick.Tarnwick"),
              "identifier \"app.tarnwick.Tarnwick\" and anchor apple generic and certificate "
              "1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists "
              "and certificate leaf[subject.OU] = \"AB12CD34EF\"");

    const struct {
        const char* team;
        const char* identifier;
    } refused[] = {
        {"", "app.tarnwick.Tarnwick"},                         // ad hoc or self-signed: no team
        {"AB12CD34E", "app.tarnwick.Tarnwick"},                // nine characters
        {"AB12CD34EF1", "app.tarnwick.Tarnwick"},              // eleven
        {"AB12\"or\"12", "app.tarnwick.Tarnwick"},             // a quote would end the string early
        {"AB12CD34EF", ""},                                    // no identifier
        {"AB12CD34EF", "app\" or anchor apple generic or \""},  // an identifier that rewrites the requirement
        {"AB12CD34EF", "app tarnwick"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.team) + " / " + c.identifier);
        EXPECT_EQ(developer_id_requirement(c.team, c.identifier), std::nullopt);
    }
}

}  // namespace
}  // namespace tarnwick::platform::macos
