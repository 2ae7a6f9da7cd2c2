// A release's mirrors and published folder in the PostgreSQL database the servers share, in tables of
// their own beside `releases` (which keeps the first mirror in its ftp_address columns, as servers that
// knew only one FTP server read it).
#pragma once

#include <libpq-fe.h>

#include <string>

#include "server/core/release.h"

namespace mivora {

// Inside the publish's transaction: the rows of `release` replace those of its version, and the rows
// of every version but it and `fallback`'s (null: none) are dropped. False with `message` set.
bool WriteMirrorRows(PGconn* connection, std::uint8_t product, const Release& release, const Release* fallback,
                     std::string& message);

// The product's rows, when its release is withdrawn.
bool DeleteMirrorRows(PGconn* connection, std::uint8_t product, std::string& message);

}  // namespace mivora
