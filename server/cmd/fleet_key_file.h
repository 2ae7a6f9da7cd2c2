// The fleet key's file: one line, "<epoch> <64 hex digits>", the epoch a whole number from 1 to 255. A
// credential, kept as the database's password is: named in the config, never on the command line, and
// readable by the server's own user alone (a file that others may read is refused). A SQLite server makes
// its own at its first start (epoch 1); the servers of a PostgreSQL fleet must share one, so theirs is the
// operator's to make and hand to each.
#pragma once

#include <string>

#include "server/core/fleet_keys.h"

namespace mivora {

// "<database>.fleet-key": where a SQLite server keeps the key it made when the config names none.
std::string DefaultFleetKeyPath(const std::string& databasePath);

// Reads the key at `path`; when the file is missing and `makeIfMissing`, draws a new key of epoch 1 and
// writes it, mode 0600. False with `error` set otherwise.
bool LoadFleetKey(const std::string& path, bool makeIfMissing, FleetKey& key, std::string& error);

// The file's text for `key` (what LoadFleetKey reads back).
std::string FleetKeyText(const FleetKey& key);

}  // namespace mivora
