// Checks every mirror of every offered release, on a thread of its own, over real FTP as the launcher
// would: logs in with the launcher's account, fetches the head files and compares their SHA-256 with
// the published ones, then asks the size of every file the manifest lists. A mirror is ready when all
// of that holds.
//
// All checks of a round run side by side on one libcurl multi handle, each bounded in time, so a mirror
// that hangs delays nobody: the event loop, the judge and the admin listener never wait on a check, each
// check's outcome is handed on as it ends, and a stop ends a round within a fraction of a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "server/core/metrics.h"
#include "server/core/mirror_states.h"
#include "server/log/exchange_log.h"
#include "server/work/worker_thread.h"

namespace mivora {

struct MirrorCheckSettings {
    std::chrono::seconds interval{60};
    // The launcher's account (its FTP_USER and FTP_PASSWORD); the password is never logged.
    std::string user = "anonymous";
    std::string password;
    // A mirror that does not answer (connect, login, a reply, data) within this is not ready.
    std::chrono::milliseconds answerWithin{10000};
    // The whole check of one mirror, however many files its manifest lists.
    std::chrono::milliseconds checkWithin{60000};
};

class MirrorChecker {
public:
    // Called on the checker's thread with every mirror's state whenever one changed or was checked
    // anew; the receiver hands it to the event loop.
    using Checked = std::function<void(const MirrorStates&)>;

    // `releases` are the server's (read through its metrics).
    MirrorChecker(const ServerMetrics& releases, ExchangeLog& log, MirrorCheckSettings settings, Checked checked);
    ~MirrorChecker();
    MirrorChecker(const MirrorChecker&) = delete;
    MirrorChecker& operator=(const MirrorChecker&) = delete;

    void Start();
    // Safe to call twice; a round under way is abandoned.
    void Stop();

    // Any thread: what the last checks found, and how long the checks took (for /metrics).
    MirrorStates States() const;
    // A failure report set against a mirror (ReportSetAgainstMirror); any thread.
    void CountFailure(std::uint8_t product, const std::array<std::uint8_t, 4>& mirror, std::uint8_t outcome);
    std::map<std::tuple<std::uint8_t, std::array<std::uint8_t, 4>, std::uint8_t>, std::uint64_t> Failures() const;
    double CheckSecondsSum() const;
    std::uint64_t Checks() const;

    // One round over `releases`, as the thread runs it; the caller's thread waits for it.
    void CheckAll(const ReleaseTable& releases);

private:
    class Round;
    void Run();
    // Takes one check's outcome; logs a change of state once.
    void Take(std::uint8_t product, std::uint16_t version, const Mirror& mirror, const MirrorCheck& check,
              double seconds);

    const ServerMetrics& m_releases;
    ExchangeLog& m_log;
    MirrorCheckSettings m_settings;
    Checked m_checked;
    MirrorStates m_states;  // under m_worker.Mutex()
    std::map<std::tuple<std::uint8_t, std::array<std::uint8_t, 4>, std::uint8_t>, std::uint64_t> m_failures;
    double m_checkSeconds = 0;
    std::uint64_t m_checks = 0;
    std::atomic<bool> m_stopping{false};
    WorkerThread m_worker;
};

}  // namespace mivora
