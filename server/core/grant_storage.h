// Where granted installation identifiers are kept: one SQLite file (one server) or a PostgreSQL database
// (any number of servers). Chosen once at start from the `database` setting.
//
// A storage is used by one thread at a time: the grant writer's, once the server runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mivora {

struct GrantRecord {
    std::uint32_t identifier = 0;
    std::int64_t grantedAtUnixSeconds = 0;
    std::uint8_t product = 0;
    std::array<std::uint8_t, 4> clientVersion{};
    std::uint8_t osCode = 0;
    std::uint32_t volumeSerial = 0;
};

class GrantStorage {
public:
    virtual ~GrantStorage() = default;

    // Draws an identifier for each record and commits the whole batch in one transaction, so that the
    // identifier a client is given is decided once, by the commit that stores it. True only once the
    // commit is durable, with each record's identifier set to the one stored, or to 0 for a record left
    // out because the identifiers are used up; false when nothing of it is stored, or when whether it
    // was is unknown (a connection lost during the commit): either way no reply may promise these
    // identifiers.
    virtual bool Store(std::vector<GrantRecord>& batch, std::string& error) = 0;

    // True when a failed batch must end the granting for good (the server then stops, and a restart
    // recovers what is durable); false when the next batch may simply try again. A storage that tries
    // again logs its own outages, once each.
    virtual bool StopsAfterFailure() const = 0;

    // Called once, after a failed batch, on a storage that StopsAfterFailure().
    virtual void Abandon() {}

    // True while the storage is known to be unreachable, so that a register can be refused at once
    // instead of waiting for a connection that is not there. Any thread.
    virtual bool Away() const { return false; }
    // While Away(): tries to reach the storage again when its back-off allows. The writing thread.
    virtual void Probe() {}
    // Ends a batch in flight without waiting for its outcome, and makes every later Store fail at once:
    // the server is stopping. A storage whose commits are short (a local file) may finish them instead.
    // Any thread.
    virtual void Interrupt() {}
};

}  // namespace mivora
