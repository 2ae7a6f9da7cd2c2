// Changes the releases in the PostgreSQL database that the servers share, and tells them in the same
// transaction, so that every server serves the change within a moment.
#pragma once

#include <string>

#include "server/core/release.h"

namespace mivora {

enum class PublishOutcome {
    Published,
    Failed,   // nothing changed: the database refused or could not be reached
    Unknown,  // the connection was lost during the commit: the change may or may not be live
};

// `message` says what was done, why not, or (Unknown) how to find out.
PublishOutcome PublishToPostgres(const std::string& uri, const ReleaseChange& change, std::string& message);

}  // namespace mivora
