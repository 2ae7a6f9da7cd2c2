// `mivora-updated publish`: writes a release into the PostgreSQL database that the servers share, and
// tells them in the same transaction, so that every server serves it within a moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/release.h"

namespace mivora {

struct PublishCommand {
    std::string database;
    std::uint8_t product = 0;
    bool withdraw = false;  // remove the product's release instead
    Release release;
    bool helpRequested = false;
};

// `arguments` are those after "publish". False with `error` set on a missing or bad argument.
bool ParsePublishCommand(const std::vector<std::string>& arguments, PublishCommand& parsed, std::string& error);

// Exit status: 0 published, 1 the database refused or could not be reached (`message` says why).
int RunPublish(const PublishCommand& command, std::string& message);

extern const char* const kPublishUsage;

}  // namespace mivora
