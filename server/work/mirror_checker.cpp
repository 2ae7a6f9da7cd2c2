/*
 * Checks over FTP whether the mirrors of the offered releases hold what was published, again and
 * again on a worker thread. Run hands the current releases to CheckAll, which fills a Round with
 * one Check per mirror and offer. The Round drives them side by side through one libcurl multi
 * handle: Begin starts a transfer, Advance judges its result and begins the next, and Finish
 * passes the verdict to Take. Take and CheckAll update the states under the worker's mutex, then
 * give a copy to the m_checked callback after releasing it. A stop ends a round midway, without
 * verdicts for the checks still open.
 */
#include "server/work/mirror_checker.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "server/core/mirror_verdict.h"
#include "server/work/digest.h"
#include "wire/delta_index.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl wants its global set-up done once before any thread uses it; a function-local static is
// made once, on the first checker's construction (on the main thread, before the workers start).
void EnsureCurl() {
    struct Global {
        Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
        ~Global() { curl_global_cleanup(); }
    };
    static const Global global;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// What a check reads, in this order: the head files the launcher fetches before anything else (those
// the published folder has), then the size of each file the manifest lists.
enum class Step { Manifest, Signature, Certificate, Deltas, DeltasSignature, Size };

// A signature, certificate or delta index is a few kilobytes; the bound only refuses a wrong file.
constexpr std::size_t kHeadFileLimit = 1024 * 1024;

// The state of one mirror's check for one version. A single easy handle serves its steps one after
// another. libcurl keeps the address of this object between calls, so it lives on the heap and
// must not move while a transfer is open.
struct Check {
    std::uint8_t product = 0;
    std::uint16_t version = 0;
    Mirror mirror;
    PublishedFolder folder;
    std::unique_ptr<CURL, EasyDeleter> easy;
    Clock::time_point started;
    Step step = Step::Manifest;
    std::size_t file = 0;  // of the manifest, in the Size step
    std::string body;
    // The most bytes `body` may hold in this step; set by Begin, enforced by TakeBody.
    std::size_t limit = 0;
    bool tooLarge = false;
    std::optional<std::uint64_t> size;  // the SIZE reply of this step
    FetchedHead head;
    Manifest manifest;
    // One entry per manifest file asked about so far, in manifest order; empty where the mirror
    // gave no size.
    std::vector<std::optional<std::uint64_t>> sizes;
    bool finished = false;
    std::optional<std::string> reason;  // why not ready, once finished
};

// Collects a file's bytes up to the step's limit. With a limit of 1048576 and 1048000 bytes held,
// a chunk of 576 still fits and one of 577 is refused. tooLarge tells Describe that the write
// error was caused here and not by something else.
std::size_t TakeBody(char* data, std::size_t size, std::size_t count, void* user) {
    Check& check = *static_cast<Check*>(user);
    const std::size_t bytes = size * count;
    if (check.body.size() + bytes > check.limit) {
        check.tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    check.body.append(data, bytes);
    return bytes;
}

// FTP's replies reach the header callback one line each; SIZE's is "213 <bytes>".
std::size_t TakeReply(char* data, std::size_t size, std::size_t count, void* user) {
    Check& check = *static_cast<Check*>(user);
    if (check.step == Step::Size) {
        if (const std::optional<std::uint64_t> bytes = ParseSizeReply(std::string_view(data, size * count))) {
            check.size = bytes;
        }
    }
    // The full count is returned also for lines that are ignored; anything less would make libcurl
    // abort the transfer.
    return size * count;
}

std::string_view StepFile(const Check& check) {
    switch (check.step) {
        case Step::Manifest: return kManifestFileName;
        case Step::Signature: return kSignatureFileName;
        case Step::Certificate: return kCertificateFileName;
        case Step::Deltas: return kDeltaIndexFileName;
        case Step::DeltasSignature: return kDeltaIndexSignatureFileName;
        case Step::Size: return check.manifest.files[check.file].name;
    }
    return {};
}

// The step after `step` that the published folder calls for; Size once the head is read.
Step NextHeadStep(const Check& check, Step step) {
    // Listed in the order of the enum, because the loop takes the first entry whose step is
    // greater than the current one. An empty hash means the file was not published and is passed
    // over: with a signature and a delta index but no certificate, the steps run Manifest,
    // Signature, Deltas, Size.
    const std::pair<Step, const std::string*> heads[] = {
        {Step::Signature, &check.folder.signatureSha256},
        {Step::Certificate, &check.folder.certificateSha256},
        {Step::Deltas, &check.folder.deltasSha256},
        {Step::DeltasSignature, &check.folder.deltasSignatureSha256},
    };
    for (const auto& [next, published] : heads) {
        if (next > step && !published->empty()) return next;
    }
    return Step::Size;
}

// Rounds up to whole seconds, so a short bound is not shown as 0 s: 1500 ms gives (1500 + 999) /
// 1000 = 2, and 2000 ms gives 2 as well.
std::string Seconds(std::chrono::milliseconds bound) { return std::to_string((bound.count() + 999) / 1000) + " s"; }

}  // namespace

// One round: every check side by side on one multi handle.
class MirrorChecker::Round {
public:
    explicit Round(MirrorChecker& checker) : m_checker(checker), m_multi(curl_multi_init()) {}
    ~Round() {
        // Every easy handle leaves the multi handle before either is cleaned up.
        for (const std::unique_ptr<Check>& check : m_checks) {
            // Finished checks are skipped, as their handles have already left the multi handle or
            // were not added to it. After a stop, the open ones are removed here.
            if (check->easy && !check->finished) curl_multi_remove_handle(m_multi.get(), check->easy.get());
        }
    }
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;

    // Starts one check for each mirror of the offer. A check that cannot start is finished at once
    // with a reason, so it still yields a verdict and does not hold up the round.
    void Add(std::uint8_t product, const Release& offer) {
        for (const Mirror& mirror : MirrorsOf(offer)) {
            auto check = std::make_unique<Check>();
            check->product = product;
            check->version = offer.upgradeVersion;
            check->mirror = mirror;
            check->folder = offer.folder;
            check->easy.reset(curl_easy_init());
            // The overall time bound counts from here and spans the steps together, not each
            // transfer on its own.
            check->started = Clock::now();
            // The list takes ownership before Begin hands the object's address to libcurl. The
            // list may grow afterwards, since it holds pointers and the checks themselves stay
            // where they are.
            m_checks.push_back(std::move(check));
            if (!m_checks.back()->easy) {
                Finish(*m_checks.back(), "the check could not start (out of memory)");
                continue;
            }
            Begin(*m_checks.back());
        }
    }

    void Run() {
        const MirrorCheckSettings& settings = m_checker.m_settings;
        while (!m_checker.m_stopping.load()) {
            int running = 0;
            curl_multi_perform(m_multi.get(), &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                // Copied before the handle is removed, because removing it invalidates the
                // message.
                const CURLcode result = message->data.result;
                char* owner = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
                // The handle must leave the multi handle before Advance, which may reset it and
                // add it again for the next step.
                curl_multi_remove_handle(m_multi.get(), easy);
                Advance(*reinterpret_cast<Check*>(owner), result);
            }
            // Also true for a round without checks, which therefore ends after its first pass.
            const bool allDone = std::all_of(m_checks.begin(), m_checks.end(),
                                             [](const std::unique_ptr<Check>& c) { return c->finished; });
            if (allDone) return;
            // Each transfer has libcurl's own bounds; this one also covers a check whose steps keep
            // answering just in time.
            for (const std::unique_ptr<Check>& check : m_checks) {
                if (!check->finished && Clock::now() - check->started > settings.checkWithin) {
                    // Removed before Finish, because the destructor no longer touches the handle
                    // of a finished check.
                    curl_multi_remove_handle(m_multi.get(), check->easy.get());
                    Finish(*check, "the check took over " + Seconds(settings.checkWithin));
                }
            }
            // A short wait, so that a stop is seen within a tenth of a second.
            curl_multi_poll(m_multi.get(), nullptr, 0, 100, nullptr);
        }
    }

private:
    // Sets up and starts the transfer for the current step and file. The handle must be outside
    // the multi handle at this point. What the last step left behind is cleared first, so a stale
    // body or size cannot be taken for this step's answer.
    void Begin(Check& check) {
        const MirrorCheckSettings& settings = m_checker.m_settings;
        CURL* easy = check.easy.get();
        // Drops the options of the last step, such as NOBODY, so the full set is given again
        // below. Open connections are not closed by a reset.
        curl_easy_reset(easy);
        check.body.clear();
        check.tooLarge = false;
        check.size.reset();
        check.limit = check.step == Step::Manifest ? kMaxManifestBytes : kHeadFileLimit;
        const std::string_view name = StepFile(check);
        char* escaped = curl_easy_escape(easy, name.data(), static_cast<int>(name.size()));
        // %2F: the launcher fetches /Upgrader from the root, wherever the account's login folder is.
        const std::string url = "ftp://" + DottedAddress(check.mirror.address) + ":" +
                                std::to_string(check.mirror.port) + "/%2FUpgrader/" + (escaped ? escaped : "");
        curl_free(escaped);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - check.started);
        // What is left of the check's bound: with 20000 ms allowed and 7500 ms spent, this
        // transfer gets 12500 ms. Once the bound is used up the value is held at 1, because
        // libcurl reads a timeout of 0 as no timeout.
        const long remaining = static_cast<long>(std::max<std::int64_t>(1, (settings.checkWithin - elapsed).count()));
        const long answer = static_cast<long>(settings.answerWithin.count());
        // libcurl copies the string, so the local url may go out of scope while the transfer runs.
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(easy, CURLOPT_USERNAME, settings.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, settings.password.c_str());
        curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        // Keeps libcurl from using signals for its timeouts, which is needed in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, answer);
        // This option counts in whole seconds: 2500 ms becomes 2, and 400 ms is raised from 0 to
        // 1, so that the bound stays in force.
        curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, answer / 1000));
        // A data connection that stalls: under a byte a second for the answer's bound.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, answer / 1000));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remaining);
        // Run reads this pointer back to find the check a finished transfer belongs to.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &check);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, TakeBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &check);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, TakeReply);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &check);
        // SIZE without fetching the file.
        if (check.step == Step::Size) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK) Finish(check, "the check could not start");
    }

    // The end of one step: the next one, or the verdict.
    void Advance(Check& check, CURLcode result) {
        const std::string name(StepFile(check));
        // A missing file is a finding for the judging functions and not a failed transfer. In the
        // Size step a transfer that succeeds without a usable SIZE reply counts as missing too.
        const bool missing = result == CURLE_REMOTE_FILE_NOT_FOUND || result == CURLE_FTP_COULDNT_RETR_FILE ||
                             (result == CURLE_OK && check.step == Step::Size && !check.size);
        // Other errors say nothing about the mirror's files, so they end the check with a
        // description of the failure.
        if (result != CURLE_OK && !missing) {
            Finish(check, Describe(check, result, name));
            return;
        }
        if (check.step == Step::Size) {
            // Pushed before the comparison, so JudgeSizes also sees the entry that ended the
            // check.
            check.sizes.push_back(missing ? std::nullopt : check.size);
            const ManifestEntry& entry = check.manifest.files[check.file];
            // A file that does not match ends the check (one reason is enough), as does the last file.
            if (!check.sizes.back() || *check.sizes.back() != entry.size ||
                ++check.file >= check.manifest.files.size()) {
                // The index moves on only after a match. With three files, a match at index 2
                // raises it to 3 and ends the check, while a mismatch at index 0 ends it with one
                // size recorded.
                Finish(check, JudgeSizes(check.manifest, check.sizes));
                return;
            }
            Begin(check);
            return;
        }
        FetchedFile file;
        file.present = !missing;
        // Hashed before the switch, which moves the body away in the Manifest step. A missing file
        // keeps the hash it was constructed with.
        if (file.present) file.sha256 = Sha256HexOf(check.body);
        switch (check.step) {
            case Step::Manifest:
                check.head.manifest = file;
                check.head.manifestText = std::move(check.body);
                break;
            case Step::Signature: check.head.signature = file; break;
            case Step::Certificate: check.head.certificate = file; break;
            case Step::Deltas: check.head.deltas = file; break;
            case Step::DeltasSignature: check.head.deltasSignature = file; break;
            case Step::Size: break;
        }
        // A manifest that is not the published one settles it; the rest need not be read.
        const Step next = check.step == Step::Manifest && (!file.present || file.sha256 != check.folder.manifestSha256)
                              ? Step::Size
                              : NextHeadStep(check, check.step);
        // Size here means that no head file is left to fetch, so the head is judged next. It does
        // not yet start the size queries.
        if (next != Step::Size) {
            check.step = next;
            Begin(check);
            return;
        }
        // Compares the fetched head with the published folder. The manifest passed along is the
        // one the Size step walks through afterwards, so this must come before any size is asked
        // for.
        if (std::optional<std::string> reason = JudgeHead(check.folder, check.head, check.manifest)) {
            Finish(check, *reason);
            return;
        }
        // Without files there is no size to ask for, and Begin would look up the name of a file
        // that does not exist.
        if (check.manifest.files.empty()) {
            Finish(check, std::nullopt);
            return;
        }
        check.step = Step::Size;
        check.file = 0;
        Begin(check);
    }

    // Turns a libcurl error into the reason shown for the mirror. The server's last reply code is
    // added where there is one, as in "login refused (530)", and left out when it is 0.
    std::string Describe(Check& check, CURLcode result, const std::string& name) const {
        const MirrorCheckSettings& settings = m_checker.m_settings;
        long reply = 0;
        curl_easy_getinfo(check.easy.get(), CURLINFO_RESPONSE_CODE, &reply);
        curl_off_t connected = 0;
        curl_easy_getinfo(check.easy.get(), CURLINFO_CONNECT_TIME_T, &connected);
        switch (result) {
            case CURLE_OPERATION_TIMEDOUT:
                // Nothing heard at all (no connection, or no greeting on it), or a step that stalled.
                return connected == 0 || reply == 0 ? "no answer in " + Seconds(settings.answerWithin)
                                                    : name + ": no answer in " + Seconds(settings.answerWithin);
            case CURLE_COULDNT_CONNECT: return "connection refused";
            case CURLE_LOGIN_DENIED:
                return "login refused" + (reply != 0 ? " (" + std::to_string(reply) + ")" : std::string());
            case CURLE_WRITE_ERROR:
                if (check.tooLarge) return name + " is larger than " + GroupedNumber(check.limit) + " bytes";
                break;
            case CURLE_PARTIAL_FILE: return name + ": the data connection ended early";
            default: break;
        }
        return name + ": " + curl_easy_strerror(result) + (reply != 0 ? " (" + std::to_string(reply) + ")" : "");
    }

    // Records the verdict and reports it to the checker. The handle must already be outside the
    // multi handle, and the checker's mutex must not be held, since Take locks it.
    void Finish(Check& check, const std::optional<std::string>& reason) {
        check.finished = true;
        MirrorCheck outcome;
        // Ready means exactly that no reason was given; the reason text is then empty.
        outcome.ready = !reason;
        outcome.reason = reason.value_or("");
        // Wall-clock time, to be shown as a date; the duration below uses the steady clock, which
        // clock changes do not affect.
        outcome.checkedAt = static_cast<std::int64_t>(std::time(nullptr));
        const double seconds = std::chrono::duration<double>(Clock::now() - check.started).count();
        m_checker.Take(check.product, check.version, check.mirror, outcome, seconds);
    }

    MirrorChecker& m_checker;
    // Declared before m_checks and so destroyed after it: the easy handles are cleaned up first,
    // then the multi handle, as libcurl requires.
    std::unique_ptr<CURLM, MultiDeleter> m_multi;
    std::vector<std::unique_ptr<Check>> m_checks;
};

MirrorChecker::MirrorChecker(const ServerMetrics& releases, ExchangeLog& log, MirrorCheckSettings settings,
                             Checked checked)
    : m_releases(releases), m_log(log), m_settings(std::move(settings)), m_checked(std::move(checked)) {
    EnsureCurl();
}

MirrorChecker::~MirrorChecker() { Stop(); }

void MirrorChecker::Start() {
    // The second function raises m_stopping, which Round::Run reads between passes without the
    // mutex, so a round can end early.
    m_worker.Start([this] { Run(); }, [this] { m_stopping = true; });
}

void MirrorChecker::Stop() { m_worker.Stop(); }

// Returns a copy made under the lock, so the caller can read it while a round goes on changing the
// states.
MirrorStates MirrorChecker::States() const {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    return m_states;
}

void MirrorChecker::CountFailure(std::uint8_t product, const std::array<std::uint8_t, 4>& mirror,
                                 std::uint8_t outcome) {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    // A combination counted for the first time starts at zero and becomes 1.
    ++m_failures[{product, mirror, outcome}];
}

std::map<std::tuple<std::uint8_t, std::array<std::uint8_t, 4>, std::uint8_t>, std::uint64_t> MirrorChecker::Failures()
    const {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    return m_failures;
}

double MirrorChecker::CheckSecondsSum() const {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    return m_checkSeconds;
}

std::uint64_t MirrorChecker::Checks() const {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    return m_checks;
}

void MirrorChecker::Run() {
    for (;;) {
        // The releases are read anew for each round, so a changed offer is picked up by the next
        // one. The mutex is not held here, because Take locks it for each verdict.
        CheckAll(m_releases.Releases());
        std::unique_lock<std::mutex> lock(m_worker.Mutex());
        // The condition is never true, so a wake-up does not start a round early; the wait ends
        // with the interval or a stop.
        m_worker.WaitFor(lock, m_settings.interval, [] { return false; });
        if (m_worker.StopAsked()) return;
    }
}

void MirrorChecker::CheckAll(const ReleaseTable& releases) {
    // Only what is offered with its folder's hashes is checked; the rest is offered unchecked.
    std::set<std::tuple<std::uint8_t, std::uint16_t, std::array<std::uint8_t, 4>>> checked;
    Round round(*this);
    for (const auto& [product, release] : releases) {
        // A release and its fallback are checked as separate offers under the same product, told
        // apart by their upgrade versions.
        for (const Release* offer : {&release, release.fallback.get()}) {
            if (offer == nullptr || !offer->folder.Known()) continue;
            for (const Mirror& mirror : MirrorsOf(*offer))
                checked.emplace(product, offer->upgradeVersion, mirror.address);
            round.Add(product, *offer);
        }
    }
    round.Run();
    // A round cut short leaves the states as they are, without removing entries or a closing
    // callback.
    if (m_stopping.load()) return;
    // What is no longer offered is forgotten.
    MirrorStates states;
    {
        std::lock_guard<std::mutex> lock(m_worker.Mutex());
        // Drops mirrors that are not in `checked`, then versions left without mirrors. If a
        // version had two mirrors and one is withdrawn, the other keeps its verdict. Both loops
        // take the next iterator from erase, since the erased one is no longer valid.
        for (auto version = m_states.begin(); version != m_states.end();) {
            MirrorChecks& mirrors = version->second;
            for (auto mirror = mirrors.begin(); mirror != mirrors.end();) {
                const bool offered = checked.count({version->first.first, version->first.second, mirror->first}) != 0;
                mirror = offered ? std::next(mirror) : mirrors.erase(mirror);
            }
            version = mirrors.empty() ? m_states.erase(version) : std::next(version);
        }
        states = m_states;
    }
    // Called without the lock, so the callback may itself call States(), which takes the same
    // mutex.
    m_checked(states);
}

// Stores one verdict, adds its duration to the totals, and logs it if it differs from the last
// one.
void MirrorChecker::Take(std::uint8_t product, std::uint16_t version, const Mirror& mirror, const MirrorCheck& check,
                         double seconds) {
    MirrorStates states;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_worker.Mutex());
        MirrorChecks& mirrors = m_states[{product, version}];
        const auto known = mirrors.find(mirror.address);
        // The time of the check is not compared, so a mirror that refuses connections in two
        // rounds running is logged once. This must come before the assignment below, which
        // overwrites the entry `known` points to.
        changed = known == mirrors.end() || known->second.ready != check.ready || known->second.reason != check.reason;
        mirrors[mirror.address] = check;
        m_checkSeconds += seconds;
        ++m_checks;
        states = m_states;
    }
    if (changed) {
        m_log.Write("mirror " + DottedAddress(mirror.address) + ":" + std::to_string(mirror.port) + " of product " +
                    std::to_string(product) + ", upgrade " + std::to_string(version) + ": " +
                    (check.ready ? std::string("ready") : "not ready: " + check.reason));
    }
    // Runs for every verdict, also an unchanged one, since its time of checking is new.
    m_checked(states);
}

}  // namespace mivora
