// The ramps in the PostgreSQL database that the servers share: their state lives in the release rows
// (published, halted and resumed with `publish`), and the guardrail's halt is written there too, in the
// same statement as the servers' release watchers hear of it.
#pragma once

#include <chrono>
#include <string>

#include "server/core/ramp_control.h"
#include "server/store/pg_database.h"
#include "server/store/pg_session.h"

namespace mivora {

// Halts the ramp of the release row: $1 product, $2 upgrade version, $3 step, $4 reason; one row with
// the number of rows halted (0 or 1). Conditional, so that of the servers that see the guardrail passed
// at the same moment one halts it, a halt never lands on a release published since, and a ramp halted
// already (by a server or the maker) keeps its first reason.
PgResult HaltRampRow(PGconn* connection, const std::string& product, const std::string& upgradeVersion,
                     const std::string& step, const std::string& reason);

class PgRampStore final : public RampControl {
public:
    explicit PgRampStore(std::string uri, std::chrono::milliseconds statementTimeout)
        : m_session(std::move(uri), statementTimeout) {}

    bool ReadRampVotes(std::uint8_t product, std::uint16_t upgradeVersion, RampVotes& votes,
                       std::string& error) override;
    bool WriteHalt(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step, const std::string& reason,
                   bool& written, std::string& error) override;
    void CancelStatements() override { m_session.Cancel(); }

private:
    PgSession m_session;
};

}  // namespace mivora
