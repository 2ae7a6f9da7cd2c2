// The secret that a SQLite server's ramp controls ask for (POST /ramps/N/halt and /resume on the
// admin listener): made anew at each start and kept in a file beside the server's database, readable
// by the server's own user alone. Whoever can read it can halt and resume, as whoever can write the
// server's config and database can anyway; nobody else can, not even a web page in the maker's own
// browser, which can reach a loopback port but cannot read the file.
#pragma once

#include <string>

namespace mivora {

// "<database>.admin-token"
std::string AdminTokenPath(const std::string& databasePath);

// Draws a new token (32 bytes from the kernel's random source, as 64 hex digits) and writes it,
// mode 0600, in place of an older one. False with `error` set when it cannot be drawn or written.
bool MakeAdminToken(const std::string& databasePath, std::string& token, std::string& error);

// The token the running server wrote. False with `error` naming the file otherwise.
bool ReadAdminToken(const std::string& databasePath, std::string& token, std::string& error);

}  // namespace mivora
