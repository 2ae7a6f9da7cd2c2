// Changes the releases in the PostgreSQL database that the servers share, and tells them in the same
// transaction, so that every server serves the change within a moment.
#pragma once

#include <string>

#include "server/core/release.h"
#include "server/store/database.h"

namespace mivora {

// `message` says what was done, why not, or (Unknown) how to find out.
PublishOutcome PublishToPostgres(const std::string& uri, const ReleaseChange& change, std::string& message);

}  // namespace mivora
