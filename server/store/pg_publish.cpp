/*
 * Applies one change to a product's release in PostgreSQL: a publish, a withdrawal, a new rollout
 * share, or the halt or resumption of its ramp. PublishToPostgres connects, ensures the schema,
 * opens a transaction, takes the product's lock and calls the helper for the change's kind. A
 * helper that returns false has put the reason in `message`, and the transaction is rolled back;
 * after true, `message` describes the change and COMMIT follows. The helpers count on that order:
 * while they read a release and write it back, no other publish of the product can come between.
 */
#include "server/store/pg_publish.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <vector>

#include "server/core/ramp_control.h"
#include "server/core/rollout.h"
#include "server/store/pg_database.h"
#include "server/store/pg_mirrors.h"
#include "server/store/pg_ramp_store.h"

namespace mivora {
namespace {

// Serialises the publishes of one product (the second key), so that a release replaces the one its
// fallback was worked out from. The schema's lock takes the one-key form, a space of its own.
constexpr const char* kLockProduct = "SELECT pg_advisory_xact_lock(5305301, $1::integer)";

// The final SELECT is an aggregate without GROUP BY, so it yields one row and one notification
// even when nothing was deleted. Withdrawing a product that has no release therefore succeeds and
// is committed.
bool Withdraw(PGconn* connection, const std::string& product, std::string& message) {
    const char* values[] = {product.c_str()};
    PgResult result(PQexecParams(connection,
                                 "WITH changed AS (DELETE FROM releases WHERE product = $1 RETURNING product)"
                                 " SELECT count(*), pg_notify('mivora_releases', '') FROM changed",
                                 1, nullptr, values, nullptr, nullptr, 0));
    if (result.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(connection);
        return false;
    }
    // Runs whether or not a release row was found, so mirror or folder rows left without a release
    // go too. `product` is the decimal text made in PublishToPostgres, so stoi can read it back.
    if (!DeleteMirrorRows(connection, static_cast<std::uint8_t>(std::stoi(product)), message)) return false;
    message = std::string(PQgetvalue(result.get(), 0, 0)) == "0"
                  ? "product " + product + " had no release; nothing withdrawn"
                  : "withdrew the release of product " + product;
    return true;
}

// Changes the share, the testers or both on the existing row and leaves its version, fallback and
// mirrors alone. Unlike in Withdraw, the final SELECT yields one row per updated release, so a
// product without a release gives no row and no notification.
bool ChangeRollout(PGconn* connection, const ReleaseChange& change, const std::string& product, std::string& message) {
    const std::string percent = std::to_string(change.release.rolloutPercent);
    const std::string testers = FormatIdentifierArray(change.release.testers);
    // NULL keeps what the release has.
    const char* values[] = {product.c_str(), change.percentGiven ? percent.c_str() : nullptr,
                            change.testersGiven ? testers.c_str() : nullptr};
    // A CASE without ELSE yields NULL. Percent 30 given for a ramp of {5,25,100} stores 30 and
    // clears the steps together with the halt and resume marks; a change of testers alone leaves
    // all of these as they are.
    PgResult result(PQexecParams(connection,
                                 "WITH changed AS (UPDATE releases SET"
                                 "   rollout_percent = coalesce($2::smallint, rollout_percent),"
                                 "   testers = coalesce($3::bigint[], testers),"
                                 // A share given by hand ends a ramp: the share stays what the maker says.
                                 "   ramp_steps = CASE WHEN $2::smallint IS NULL THEN ramp_steps END,"
                                 "   ramp_step_seconds = CASE WHEN $2 IS NULL THEN ramp_step_seconds END,"
                                 "   halt_above_basis_points = CASE WHEN $2 IS NULL THEN halt_above_basis_points END,"
                                 "   halt_min_reports = CASE WHEN $2 IS NULL THEN halt_min_reports END,"
                                 "   halted_step = CASE WHEN $2 IS NULL THEN halted_step END,"
                                 "   halt_reason = CASE WHEN $2 IS NULL THEN halt_reason END,"
                                 "   resumed_at = CASE WHEN $2 IS NULL THEN resumed_at END,"
                                 "   resumed_step = CASE WHEN $2 IS NULL THEN resumed_step END"
                                 "  WHERE product = $1"
                                 "  RETURNING upgrade_version, rollout_percent, cardinality(testers))"
                                 " SELECT *, pg_notify('mivora_releases', '') FROM changed",
                                 3, nullptr, values, nullptr, nullptr, 0));
    if (result.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(connection);
        return false;
    }
    if (PQntuples(result.get()) == 0) {
        message = "product " + product + " has no release to roll out; publish one first";
        return false;
    }
    // The figures come from RETURNING, not from the request, so a share or a tester list that was
    // kept is reported as well.
    message = "product " + product + ", upgrade " + PQgetvalue(result.get(), 0, 0) + ": rollout " +
              PQgetvalue(result.get(), 0, 1) + " %, " + PQgetvalue(result.get(), 0, 2) + " tester(s)";
    return true;
}

// The order of steps matters: the old release has to be read before the upsert overwrites it,
// because the fallback is worked out from it, and that same fallback then decides which mirror
// rows survive.
bool PublishRelease(PGconn* connection, const ReleaseChange& change, const std::string& product, std::string& message) {
    // A row the servers cannot read is no previous release to fall back to.
    ReleaseTable published;
    std::vector<std::string> unreadable;
    // What lands in `unreadable` does not stop the publish; an unreadable row of this product is
    // simply overwritten below. Only a failed read ends it.
    if (!ReadReleases(connection, published, unreadable, message)) {
        message = "publishing failed: " + message;
        return false;
    }
    const auto previous = published.find(change.product);
    // A product without a readable release passes null. The result can be null too; the fallback
    // columns are then stored as NULL and WriteMirrorRows keeps no older version.
    const std::shared_ptr<const Release> fallback =
        FallbackAfter(previous == published.end() ? nullptr : &previous->second, change.release,
                      static_cast<std::int64_t>(std::time(nullptr)));

    const Release& r = change.release;
    const std::string upgrade = std::to_string(r.upgradeVersion);
    const std::string example = std::to_string(r.exampleVersion);
    const std::string mode = std::to_string(r.updateMode);
    const std::string address = DottedAddress(r.ftpAddress);
    const std::string port = std::to_string(r.ftpPort);
    const std::string percent = std::to_string(r.rolloutPercent);
    const std::string testers = FormatIdentifierArray(r.testers);
    // The strings own the text and the array only borrows it, so the pointers are taken once all
    // four strings are final. Without a ramp they stay null and the four columns become NULL.
    // Steps 5, 25 and 100 give {5,25,100}.
    std::string rampFields[4];
    const char* rampValues[4] = {};
    if (r.ramp) {
        rampFields[0] = "{";
        for (const std::uint8_t step : r.ramp->steps) {
            rampFields[0] += (rampFields[0].size() > 1 ? "," : "") + std::to_string(step);
        }
        rampFields[0] += "}";
        rampFields[1] = std::to_string(r.ramp->stepSeconds);
        rampFields[2] = std::to_string(r.ramp->haltAboveBasisPoints);
        rampFields[3] = std::to_string(r.ramp->haltMinReports);
        for (int i = 0; i < 4; ++i) rampValues[i] = rampFields[i].c_str();
    }
    // A release without a ramp keeps the defaults: nothing judges it.
    const Ramp defaults;
    // Unlike the four ramp fields above, these two are sent as numbers even when there is no ramp.
    const std::string networkCap = std::to_string(r.ramp ? r.ramp->networkCap : defaults.networkCap);
    const std::string minNetworks = std::to_string(r.ramp ? r.ramp->minNetworks : defaults.minNetworks);
    // The five columns are set together or NULL together, so a release without a fallback also
    // wipes the one its predecessor had.
    std::string fallbackFields[5];
    const char* fallbackValues[5] = {};
    if (fallback) {
        fallbackFields[0] = std::to_string(fallback->upgradeVersion);
        fallbackFields[1] = std::to_string(fallback->exampleVersion);
        fallbackFields[2] = std::to_string(fallback->updateMode);
        fallbackFields[3] = DottedAddress(fallback->ftpAddress);
        fallbackFields[4] = std::to_string(fallback->ftpPort);
        for (int i = 0; i < 5; ++i) fallbackValues[i] = fallbackFields[i].c_str();
    }
    // The order must match the statement: $1 to $8 are the release, $9 to $13 its fallback, $14 to
    // $17 the ramp, $18 and $19 the network limits. A new column needs a place here, in the column
    // list, in VALUES, in DO UPDATE and in the parameter count of 19.
    const char* values[] = {product.c_str(),   upgrade.c_str(),    example.c_str(),    mode.c_str(),
                            address.c_str(),   port.c_str(),       percent.c_str(),    testers.c_str(),
                            fallbackValues[0], fallbackValues[1],  fallbackValues[2],  fallbackValues[3],
                            fallbackValues[4], rampValues[0],      rampValues[1],      rampValues[2],
                            rampValues[3],     networkCap.c_str(), minNetworks.c_str()};
    // One statement serves the first publish and each later one. A column missing from DO UPDATE
    // would keep the previous release's value, which is why the halt and resume marks are set to
    // NULL there: otherwise a release published over a halted one would start out halted. The
    // final SELECT does not read `restored`, but PostgreSQL runs a data-modifying CTE to its end
    // all the same.
    PgResult result(PQexecParams(
        connection,
        "WITH changed AS (INSERT INTO releases (product, upgrade_version, example_version, update_mode,"
        "   ftp_address, ftp_port, rollout_percent, testers, fallback_upgrade_version, fallback_example_version,"
        "   fallback_update_mode, fallback_ftp_address, fallback_ftp_port, published_at, ramp_steps,"
        "   ramp_step_seconds, halt_above_basis_points, halt_min_reports, halt_network_cap, halt_min_networks)"
        "  VALUES ($1, $2, $3, $4, $5::inet, $6, $7, $8::bigint[], $9, $10, $11, $12::inet, $13, now(),"
        "   $14::smallint[], $15, $16, $17, $18, $19)"
        "  ON CONFLICT (product) DO UPDATE SET upgrade_version = excluded.upgrade_version,"
        "   example_version = excluded.example_version, update_mode = excluded.update_mode,"
        "   ftp_address = excluded.ftp_address, ftp_port = excluded.ftp_port,"
        "   rollout_percent = excluded.rollout_percent, testers = excluded.testers,"
        "   fallback_upgrade_version = excluded.fallback_upgrade_version,"
        "   fallback_example_version = excluded.fallback_example_version,"
        "   fallback_update_mode = excluded.fallback_update_mode,"
        "   fallback_ftp_address = excluded.fallback_ftp_address,"
        "   fallback_ftp_port = excluded.fallback_ftp_port, published_at = now(),"
        "   ramp_steps = excluded.ramp_steps, ramp_step_seconds = excluded.ramp_step_seconds,"
        "   halt_above_basis_points = excluded.halt_above_basis_points,"
        "   halt_min_reports = excluded.halt_min_reports, halt_network_cap = excluded.halt_network_cap,"
        "   halt_min_networks = excluded.halt_min_networks, halted_step = NULL, halt_reason = NULL,"
        "   resumed_at = NULL, resumed_step = NULL"
        "  RETURNING product),"
        // A release published anew is judged on all its votes.
        " restored AS (UPDATE ramp_votes SET set_aside = 0 WHERE product = $1 AND upgrade_version = $2)"
        " SELECT count(*), pg_notify('mivora_releases', '') FROM changed",
        19, nullptr, values, nullptr, nullptr, 0));
    if (result.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(connection);
        return false;
    }
    // The rows of the fallback's version are kept because installations outside the rollout share
    // are still offered that version.
    if (!WriteMirrorRows(connection, change.product, r, fallback.get(), message)) return false;
    std::string mirrors;
    for (const Mirror& mirror : MirrorsOf(r)) mirrors += (mirrors.empty() ? "" : ",") + FormatMirror(mirror);
    message = "published product " + product + ": upgrade " + upgrade + ", example " + example + ", mode " + mode +
              ", ftp " + (r.mirrors.size() > 1 ? mirrors : address + ":" + port) +
              (r.folder.Known() ? ", checked against its manifest " + r.folder.manifestSha256.substr(0, 12)
                                : ", unchecked (no --folder)") +
              ", rollout " + percent + " %, " + std::to_string(r.testers.size()) + " tester(s)";
    if (r.ramp) {
        message += " (ramp " + rampFields[0] + " every " + rampFields[1] + " s, halting above " +
                   ShareLimitText(r.ramp->haltAboveBasisPoints) + " of at least " + rampFields[3] +
                   " installations, failing in at least " + minNetworks + " networks, each weighing at most " +
                   networkCap + ")";
    }
    // At 100 percent nobody is left outside the share, so nothing is added. The first fallback
    // field is filled only when there is a fallback, hence the test.
    if (r.rolloutPercent < 100) {
        message += fallback ? "; the others are offered upgrade " + fallbackFields[0] : "; the others hear nothing new";
    }
    return true;
}

// The product's ramp as published, or why there is none to halt or resume.
bool ReadRamp(PGconn* connection, std::uint8_t product, Release& release, std::string& message) {
    ReleaseTable published;
    std::vector<std::string> unreadable;
    if (!ReadReleases(connection, published, unreadable, message)) {
        message = "publishing failed: " + message;
        return false;
    }
    const auto found = published.find(product);
    if (found == published.end()) {
        message = "product " + std::to_string(product) + " has no readable release";
        return false;
    }
    // Halt and Resume dereference `release.ramp` without a test of their own; this refusal is what
    // guarantees that it is there.
    if (!found->second.ramp) {
        message = "product " + std::to_string(product) + " has no ramp; its share is fixed (--rollout-percent)";
        return false;
    }
    release = found->second;
    return true;
}

// A ramp already halted is refused, so the step and reason of the first halt are not overwritten.
// Otherwise both are worked out from the ramp as read and the present time, and written to the row
// of the version that was read.
bool Halt(PGconn* connection, const ReleaseChange& change, const std::string& product, std::string& message) {
    Release release;
    if (!ReadRamp(connection, change.product, release, message)) return false;
    if (release.ramp->halted) {
        message = HaltedAlreadyText(change.product, *release.ramp);
        return false;
    }
    const MakerHalt halt = HaltByTheMaker(*release.ramp, static_cast<std::int64_t>(std::time(nullptr)));
    const PgResult result = HaltRampRow(connection, product, std::to_string(release.upgradeVersion),
                                        std::to_string(halt.step), halt.reason);
    if (result.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(connection);
        return false;
    }
    message = HaltedText(change.product, release.upgradeVersion, halt.reason);
    return true;
}

// Makes two updates in the caller's transaction: the first lifts the halt on the release, the
// second sets its votes aside. If the second fails, returning false undoes the first as well, so
// the ramp does not go on with the votes of before the halt still counting.
bool Resume(PGconn* connection, const ReleaseChange& change, const std::string& product, std::string& message) {
    Release release;
    if (!ReadRamp(connection, change.product, release, message)) return false;
    if (!release.ramp->halted) {
        message = NotHaltedText(change.product);
        return false;
    }
    const std::string upgrade = std::to_string(release.upgradeVersion);
    const char* values[] = {product.c_str(), upgrade.c_str()};
    // The right-hand sides of an UPDATE see the row as it was, so resumed_step gets the old
    // halted_step although the same statement clears it: a ramp halted at step 2 ends with
    // halted_step NULL and resumed_step 2. The WHERE repeats the version and the halt that
    // ReadRamp saw, so a row that has changed since is left alone.
    PgResult result(PQexecParams(connection,
                                 "UPDATE releases SET halted_step = NULL, halt_reason = NULL, resumed_at = now(),"
                                 "  resumed_step = halted_step"
                                 " WHERE product = $1 AND upgrade_version = $2 AND halted_step IS NOT NULL"
                                 " RETURNING resumed_step, pg_notify('mivora_releases', '')",
                                 2, nullptr, values, nullptr, nullptr, 0));
    // An UPDATE that matches no row is no error to the database, so the connection has no message
    // for that case and the text is supplied here.
    if (result.Status() != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        message =
            "publishing failed: " +
            (result.Status() != PGRES_TUPLES_OK ? PgError(connection) : std::string("the release changed meanwhile"));
        return false;
    }
    // The votes so far are set aside: the maker has judged them.
    PgResult kept(PQexecParams(connection,
                               "WITH kept AS (UPDATE ramp_votes SET set_aside = 1"
                               "  WHERE product = $1 AND upgrade_version = $2 AND set_aside = 0 RETURNING 1)"
                               " SELECT count(*) FROM kept",
                               2, nullptr, values, nullptr, nullptr, 0));
    if (kept.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(connection);
        return false;
    }
    const std::size_t step = static_cast<std::size_t>(std::stoul(PQgetvalue(result.get(), 0, 0)));
    // The update took only votes with set_aside = 0, so the count leaves out those of an earlier
    // resumption: with 40 set aside before and 12 new ones, it is 12.
    message = ResumedText(change.product, release.upgradeVersion, *release.ramp, step,
                          std::stoull(PQgetvalue(kept.get(), 0, 0)));
    return true;
}

// Fits commands that return no rows, such as BEGIN and ROLLBACK; a SELECT answers with
// PGRES_TUPLES_OK and would count as a failure here.
bool Execute(PGconn* connection, const char* sql, std::string& message) {
    PgResult result(PQexec(connection, sql));
    if (result.Status() == PGRES_COMMAND_OK) return true;
    message = "publishing failed: " + PgError(connection);
    return false;
}

}  // namespace

// Published is returned only after the database has confirmed the COMMIT. Unknown is kept for a
// connection lost during COMMIT, the one point where the caller cannot tell whether the change is
// live; errors before it are Failed.
PublishOutcome PublishToPostgres(const std::string& uri, const ReleaseChange& change, std::string& message) {
    std::string error;
    PgConnection connection = ConnectToPostgres(uri, error);
    if (!connection) {
        message = "cannot connect to " + RedactPassword(uri) + ": " + error;
        return PublishOutcome::Failed;
    }
    if (!EnsureSchema(connection.get(), error)) {
        message = "cannot create the schema: " + error;
        return PublishOutcome::Failed;
    }
    PGconn* db = connection.get();
    const std::string product = std::to_string(change.product);
    // One transaction: the notification is delivered only when the change is committed, so a server that
    // hears it reads the new row.
    if (!Execute(db, "BEGIN", message)) return PublishOutcome::Failed;
    const char* lockValues[] = {product.c_str()};
    // The lock belongs to the transaction and ends with it, so nothing unlocks it. A second
    // publish of the same product waits here, and at PostgreSQL's default isolation level its
    // later statements see what the first one committed. Were the lock taken after reading the
    // release, both could work out their fallback from the same old row.
    PgResult locked(PQexecParams(db, kLockProduct, 1, nullptr, lockValues, nullptr, nullptr, 0));
    if (locked.Status() != PGRES_TUPLES_OK) {
        message = "publishing failed: " + PgError(db);
        return PublishOutcome::Failed;
    }
    // Stays false for a kind the switch does not list, so such a change is rolled back.
    bool changed = false;
    switch (change.kind) {
        case ReleaseChange::Kind::Withdraw: changed = Withdraw(db, product, message); break;
        case ReleaseChange::Kind::Rollout: changed = ChangeRollout(db, change, product, message); break;
        case ReleaseChange::Kind::Publish: changed = PublishRelease(db, change, product, message); break;
        case ReleaseChange::Kind::Halt: changed = Halt(db, change, product, message); break;
        case ReleaseChange::Kind::Resume: changed = Resume(db, change, product, message); break;
    }
    if (!changed) {
        // An error of the ROLLBACK itself goes into a string nobody reads, so that `message` keeps
        // the reason the change failed.
        std::string ignored;
        Execute(db, "ROLLBACK", ignored);
        return PublishOutcome::Failed;
    }
    const std::string outcome = message;
    // COMMIT in a transaction where a statement has failed rolls back, yet still answers
    // PGRES_COMMAND_OK. Each helper must therefore return false after any failed statement; one
    // that ignored a failure would have its change reported as published.
    PgResult committed(PQexec(db, "COMMIT"));
    if (committed.Status() == PGRES_COMMAND_OK) {
        message = outcome;
        return PublishOutcome::Published;
    }
    if (PQstatus(db) != CONNECTION_OK) {
        // The commit may have happened before the connection went, and the servers may be serving it.
        message = "publishing product " + product +
                  ": the outcome is UNKNOWN: the connection to the database was lost during COMMIT (" + PgError(db) +
                  "), so the change may or may not be live. See what is published, with psql on the same database:\n"
                  "  SELECT product, upgrade_version, ftp_address, rollout_percent, published_at FROM releases"
                  " WHERE product = " +
                  product +
                  ";\nand run the same publish again if it is not what you asked for (publishing the same release"
                  " twice changes nothing).";
        return PublishOutcome::Unknown;
    }
    // The connection is still up, so the database has answered and refused the commit: the change
    // is not live.
    message = "publishing failed: " + PgError(db);
    return PublishOutcome::Failed;
}

}  // namespace mivora
