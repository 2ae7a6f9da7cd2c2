/*
 * Keeps release ramps and the votes on them in SQLite. KeepRampStates brings the ramp_states rows
 * in line with the release table and copies what is stored into each Ramp. WriteHalt marks a row
 * halted; WriteResume clears that mark and sets the votes aside, after which ReadRampVotes no
 * longer counts them. Each method takes the database lock first and returns false if the database
 * was abandoned, and those with several statements run them in one transaction.
 */
#include "server/store/sqlite_ramp_store.h"

#include <algorithm>

namespace mivora {

bool SqliteRampStore::ReadRampVotes(std::uint8_t product, std::uint16_t upgradeVersion, RampVotes& votes,
                                    std::string& error) {
    const auto lock = m_database->LockBehindGrants();
    if (m_database->Abandoned(error)) return false;
    // Cleared only after the abandoned check, so a refused call leaves the caller's votes as they
    // were. Three stored votes that agree in network, verified and outcome become one entry with
    // installations 3.
    votes.clear();
    return m_database->Query(
        "SELECT network, verified, outcome, count(*) FROM ramp_votes"
        " WHERE product = ?1 AND upgrade_version = ?2 AND set_aside = 0 GROUP BY network, verified, outcome",
        {product, upgradeVersion},
        [&](sqlite3_stmt* row) {
            NetworkVotes read;
            read.network = static_cast<std::uint32_t>(sqlite3_column_int64(row, 0));
            read.verified = sqlite3_column_int(row, 1) != 0;
            read.code = static_cast<std::uint8_t>(sqlite3_column_int(row, 2));
            read.installations = static_cast<std::uint64_t>(sqlite3_column_int64(row, 3));
            votes.push_back(read);
        },
        error);
}

// The UPDATE matches only a row whose halted_step is still NULL, so a second halt at step 3 cannot
// overwrite the step and reason of a first at step 2. Such a call still returns true, with
// `written` false, as does one for a ramp that has no row.
bool SqliteRampStore::WriteHalt(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                                const std::string& reason, bool& written, std::string& error) {
    const auto lock = m_database->LockBehindGrants();
    if (m_database->Abandoned(error)) return false;
    written = false;
    SqliteDatabase::Statement halt;
    if (!m_database->Prepare("UPDATE ramp_states SET halted_step = ?3, halt_reason = ?4"
                             " WHERE product = ?1 AND upgrade_version = ?2 AND halted_step IS NULL",
                             halt, error)) {
        return false;
    }
    sqlite3_bind_int(halt.get(), 1, product);
    sqlite3_bind_int(halt.get(), 2, upgradeVersion);
    sqlite3_bind_int64(halt.get(), 3, static_cast<sqlite3_int64>(step));
    sqlite3_bind_text(halt.get(), 4, reason.c_str(), static_cast<int>(reason.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(halt.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(m_database->Connection());
        return false;
    }
    // The count belongs to the connection's latest change, so it is read before the lock is given
    // up.
    written = sqlite3_changes(m_database->Connection()) > 0;
    return true;
}

bool SqliteRampStore::KeepRampStates(ReleaseTable& releases, std::int64_t now, std::string& error) {
    const auto lock = m_database->LockBehindGrants();
    if (m_database->Abandoned(error)) return false;
    if (!m_database->Execute("BEGIN IMMEDIATE", error)) return false;
    for (auto& [product, release] : releases) {
        if (!release.ramp) continue;
        // Another upgrade version's row is the previous release's: this one starts now, judged afresh (its
        // votes are its own: they are kept by upgrade version).
        if (!m_database->Query(
                "DELETE FROM ramp_states WHERE product = ?1 AND upgrade_version <> ?2",
                {product, release.upgradeVersion}, [](sqlite3_stmt*) {}, error) ||
            !m_database->Query(
                "INSERT OR IGNORE INTO ramp_states (product, upgrade_version, published_at)"
                " VALUES (?1, ?2, ?3)",
                {product, release.upgradeVersion, now}, [](sqlite3_stmt*) {}, error)) {
            return m_database->RollBack();
        }
        // The DELETE above has removed the product's rows for other upgrade versions, which is why
        // the SELECT below can go by product alone.
        Ramp& ramp = *release.ramp;
        // Steps count from 0: with three steps in the config, last is 2, and a stored halted step
        // of 4 is read as 2 below. The row itself keeps 4.
        const std::size_t last = ramp.steps.size() - 1;
        if (!m_database->Query(
                "SELECT published_at, halted_step, halt_reason, resumed_at, resumed_step FROM ramp_states"
                " WHERE product = ?1",
                {product},
                [&](sqlite3_stmt* row) {
                    ramp.publishedAt = sqlite3_column_int64(row, 0);
                    // A NULL column reads as 0, so a haltedStep or resumedAt of 0 says nothing by
                    // itself; `halted` and `resumed` tell whether the values count.
                    ramp.halted = sqlite3_column_type(row, 1) != SQLITE_NULL;
                    // A config file edited to fewer steps keeps the ramp within them.
                    ramp.haltedStep =
                        std::min<std::size_t>(static_cast<std::size_t>(sqlite3_column_int64(row, 1)), last);
                    const unsigned char* reason = sqlite3_column_text(row, 2);
                    ramp.haltReason = reason != nullptr ? reinterpret_cast<const char*>(reason) : "";
                    ramp.resumed = sqlite3_column_type(row, 3) != SQLITE_NULL;
                    ramp.resumedAt = sqlite3_column_int64(row, 3);
                    ramp.resumedStep =
                        std::min<std::size_t>(static_cast<std::size_t>(sqlite3_column_int64(row, 4)), last);
                },
                error)) {
            return m_database->RollBack();
        }
    }
    // A product without a ramp any more forgets its old one.
    std::string keep = "DELETE FROM ramp_states WHERE product NOT IN (-1";
    for (const auto& [product, release] : releases) {
        // The -1 lets each product start with a comma. Products 3 and 7 with ramps give NOT IN
        // (-1,3,7); without any ramp, NOT IN (-1) clears the table.
        if (release.ramp) keep += "," + std::to_string(product);
    }
    keep += ")";
    if (!m_database->Execute(keep.c_str(), error)) return m_database->RollBack();
    if (m_database->Execute("COMMIT", error)) return true;
    return m_database->RollBack();
}

bool SqliteRampStore::WriteResume(std::uint8_t product, std::uint16_t upgradeVersion, std::int64_t now,
                                  std::size_t& step, std::uint64_t& setAside, std::string& error) {
    const auto lock = m_database->LockBehindGrants();
    if (m_database->Abandoned(error)) return false;
    if (!m_database->Execute("BEGIN IMMEDIATE", error)) return false;
    bool halted = false;
    if (!m_database->Query(
            "SELECT halted_step FROM ramp_states WHERE product = ?1 AND upgrade_version = ?2"
            " AND halted_step IS NOT NULL",
            {product, upgradeVersion},
            [&](sqlite3_stmt* row) {
                halted = true;
                step = static_cast<std::size_t>(sqlite3_column_int64(row, 0));
            },
            error)) {
        return m_database->RollBack();
    }
    // Resuming twice fails here the second time, so the first resume's time and step stay as they
    // are.
    if (!halted) {
        error = NotHaltedText(product);
        return m_database->RollBack();
    }
    // An UPDATE's right-hand sides read the row as it was, so resumed_step receives the old
    // halted_step although the same statement sets that to NULL. The votes are counted before they
    // are marked: 40 open votes give 40, while afterwards the count would be 0.
    setAside = 0;
    // The votes stored so far are set aside: the maker has judged them.
    if (!m_database->Query(
            "UPDATE ramp_states SET halted_step = NULL, halt_reason = NULL, resumed_at = ?2,"
            " resumed_step = halted_step WHERE product = ?1",
            {product, now}, [](sqlite3_stmt*) {}, error) ||
        !m_database->Query(
            "SELECT count(*) FROM ramp_votes WHERE product = ?1 AND upgrade_version = ?2 AND set_aside = 0",
            {product, upgradeVersion},
            [&](sqlite3_stmt* row) { setAside = static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)); }, error) ||
        !m_database->Query(
            "UPDATE ramp_votes SET set_aside = 1 WHERE product = ?1 AND upgrade_version = ?2 AND set_aside = 0",
            {product, upgradeVersion}, [](sqlite3_stmt*) {}, error)) {
        return m_database->RollBack();
    }
    if (m_database->Execute("COMMIT", error)) return true;
    return m_database->RollBack();
}

}  // namespace mivora
