// The ramps of the config file's releases, kept in the server's SQLite file beside the grants: when each
// was first seen (its steps count from then), its halt and its resume, and the reports counted when the
// maker last resumed it. The running server holds the file alone, so the maker's halt and resume come
// through its admin listener.
#pragma once

#include <memory>
#include <string>

#include "server/core/ramp_control.h"
#include "server/store/sqlite_database.h"

namespace mivora {

class SqliteRampStore final : public RampControl {
public:
    explicit SqliteRampStore(std::shared_ptr<SqliteDatabase> database) : m_database(std::move(database)) {}

    bool ReadRampVotes(std::uint8_t product, std::uint16_t upgradeVersion, RampVotes& votes,
                       std::string& error) override;
    bool WriteHalt(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step, const std::string& reason,
                   bool& written, std::string& error) override;
    bool ChangedThroughTheServer() const override { return true; }
    bool KeepRampStates(ReleaseTable& releases, std::int64_t now, std::string& error) override;
    bool WriteResume(std::uint8_t product, std::uint16_t upgradeVersion, std::int64_t now, std::size_t& step,
                     std::uint64_t& setAside, std::string& error) override;

private:
    std::shared_ptr<SqliteDatabase> m_database;
};

}  // namespace mivora
