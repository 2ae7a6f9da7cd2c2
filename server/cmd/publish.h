// `mivora-updated publish`: writes a release into the PostgreSQL database that the servers share, and
// tells them in the same transaction, so that every server serves it within a moment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/core/release.h"

namespace mivora {

struct PublishCommand {
    std::string database;
    // --halt and --resume of a SQLite server's ramps: its config file, which names its admin listener.
    std::string configPath;
    std::uint8_t product = 0;
    bool withdraw = false;  // remove the product's release instead
    bool halt = false;      // stop the product's ramp where it is
    bool resume = false;    // let the product's halted ramp go on
    // Change only the share (release.rolloutPercent) and, when testersGiven, the testers of the release
    // published for the product; without an upgrade version on the command line.
    bool rolloutOnly = false;
    bool percentGiven = false;
    bool testersGiven = false;
    Release release;
    bool helpRequested = false;
};

// `arguments` are those after "publish". False with `error` set on a missing or bad argument.
bool ParsePublishCommand(const std::vector<std::string>& arguments, PublishCommand& parsed, std::string& error);

// The exit status when the connection was lost during the commit: the release may or may not be
// published, and `message` says how to look.
constexpr int kPublishOutcomeUnknown = 3;

// Exit status: 0 published, 1 the database refused or could not be reached, kPublishOutcomeUnknown
// (`message` says why, or how to find out).
int RunPublish(const PublishCommand& command, std::string& message);

extern const char* const kPublishUsage;

}  // namespace mivora
