// The limits the launcher keeps on an update download by itself, since WinINet (under Wine at
// least) ends none of its waits reliably: a connect, a silence, a trickle, and the whole stage.
// Plain arithmetic over tick counts and byte counts (no <windows.h>), so it is tested on Linux too.
// Tick counts are milliseconds of a 32-bit counter that wraps; only differences are taken.
#pragma once

#include <cstdint>
#include <deque>

namespace mivora {

// Which limit ended a download; None while every limit holds.
enum class TransferBound : uint8_t {
    None,
    Connect,   // the connection to the FTP server was not made within connectMs
    Silence,   // no reply and no byte for silenceMs
    Rate,      // fewer bytes than the floor rate over a whole rate window
    Backstop,  // the stage as a whole ran past its budget
};

// A short lower-case name, for a log line.
const char* TransferBoundName(TransferBound bound);

struct TransferLimits {
    uint32_t connectMs = 2000;
    uint32_t silenceMs = 30000;
    uint32_t floorBytesPerSecond = 1024;
    uint32_t rateWindowMs = 60000;
    uint32_t backstopBaseMs = 60000;
};

// The whole stage's budget: the base plus the package's bytes at the floor rate (saturating).
uint64_t BackstopMs(const TransferLimits& limits, uint64_t packageBytes);

// The backstop of a whole run that may try more than one server: it counts from the start of the
// run's first stage and grows by the most bytes any stage of the run had still to fetch, so that a
// move to another server never starts the user's wait again.
struct RunBudget {
    bool started = false;
    uint32_t startMs = 0;
    uint64_t packageBytes = 0;

    // What is left of it at `nowMs` (0 once spent, or before the run began).
    uint64_t LeftMs(const TransferLimits& limits, uint32_t nowMs) const;
};

// Judges one download stage from what its counters show now and then.
class TransferWatch {
public:
    explicit TransferWatch(uint32_t startMs, const TransferLimits& limits = TransferLimits());

    // The package's bytes still to fetch, once its manifest says: the backstop grows by them.
    void SetPackageBytes(uint64_t bytes) { m_packageBytes = bytes; }
    uint64_t PackageBytes() const { return m_packageBytes; }

    // Judges the backstop by the run's budget rather than this stage's own: this stage goes on
    // from a run begun earlier (the other limits still count from this stage's start). The budget
    // begins here when the run has not begun; what this stage learns of the package's bytes goes
    // back into it with EndStage.
    void JoinRun(RunBudget& run);
    void EndStage(RunBudget& run) const;

    // `connected`: the connection to the server is made. `lastActivityMs`: when the last reply or
    // byte came (the stage's start before any). `bytes`: every byte received in the stage so far.
    // Called often (every few tens of milliseconds); the first limit that passed is answered.
    TransferBound Judge(uint32_t nowMs, bool connected, uint32_t lastActivityMs, uint64_t bytes);

private:
    struct Sample {
        uint32_t ms;
        uint64_t bytes;
    };

    TransferLimits m_limits;
    uint32_t m_startMs;
    uint64_t m_packageBytes = 0;
    // The backstop's start and the run's most bytes to fetch (this stage's own unless JoinRun).
    uint32_t m_runStartMs;
    uint64_t m_runPackageBytes = 0;
    // One sample a second from the first byte on, the oldest dropped once a newer one is a whole
    // window old: the rate is judged over the last window, not since the start, so a fast start
    // cannot pay for a trickle later.
    std::deque<Sample> m_samples;
};

}  // namespace mivora
