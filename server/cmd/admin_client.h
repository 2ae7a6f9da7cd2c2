// The commands' side of the admin listener: a SQLite file is held by its running server alone, so what
// needs the file is asked of that server.
#pragma once

#include <string>

namespace mivora {

// Sends `method` `path` (without a body) to the admin listener at `address` (host:port) and reads the
// whole answer, with "Authorization: <authorization>" unless that is empty. False when it cannot be
// reached or answers no HTTP; else `status` and `body` are set.
bool AskTheServer(const std::string& address, const std::string& method, const std::string& path, int& status,
                  std::string& body, const std::string& authorization = "");

}  // namespace mivora
