/*
 * Turns the words after "publish" into a checked command and carries it out. ParsePublishCommand
 * collects the options, decides which kind of change they ask for and fills a PublishCommand.
 * RunPublish then takes that command and either hands the change to the database or, for a halt or
 * resume on a SQLite server, asks the running server over its admin listener. The caller must
 * parse first and stop on an error or a help request. One string carries the error, or the result
 * to print, through both steps.
 */
#include "server/cmd/publish.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "server/cmd/admin_client.h"
#include "server/cmd/admin_token.h"
#include "server/cmd/published_folder.h"
#include "server/cmd/server_config.h"
#include "server/core/mirrors.h"
#include "server/core/ramp.h"
#include "server/store/database.h"

namespace mivora {
namespace {

// Reads a decimal number with strtoul, which by itself would take a sign and turn "-1" into a huge
// value, hence the tests on the first character. An empty value needs its own test, because
// strtoul then stops at the terminating zero as if all had been read. "12x" fails because the end
// pointer rests on the x. On failure out keeps its old value.
bool ParseNumber(const std::string& option, const std::string& value, unsigned long min, unsigned long max,
                 unsigned long& out, std::string& error) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || value[0] == '-' || value[0] == '+' || number < min || number > max) {
        error = option + " " + value + ": expected a whole number from " + std::to_string(min) + " to " +
                std::to_string(max);
        return false;
    }
    out = number;
    return true;
}

// "1042,7,90000": installation identifiers; empty for none.
bool ParseTesters(const std::string& value, std::vector<std::uint32_t>& testers, std::string& error) {
    testers.clear();
    std::size_t at = 0;
    // The loop also runs when at equals the size, so that a trailing comma is refused: in "7," the
    // first piece ends at 1, at becomes 2, and the empty piece left there fails in ParseNumber.
    // For "1042,7" the pieces end at 4 and 6, at becomes 7 and the loop stops.
    while (!value.empty() && at <= value.size()) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        unsigned long number = 0;
        if (!ParseNumber("--testers", value.substr(at, comma - at), 1, 4294967295UL, number, error)) return false;
        testers.push_back(static_cast<std::uint32_t>(number));
        at = comma + 1;
    }
    // Sorting brings equal identifiers side by side, which adjacent_find needs to see a repeat.
    // The list stays in rising order in the release, whatever order was typed.
    std::sort(testers.begin(), testers.end());
    const auto twice = std::adjacent_find(testers.begin(), testers.end());
    if (twice != testers.end()) {
        error = "--testers: " + std::to_string(*twice) + " is listed twice";
        return false;
    }
    return true;
}

// Builds the release's ramp from the options already collected. It relies on percentGiven being
// set before the call, and it writes to the release only at the end, so a refused option leaves
// the release's share and ramp as they were.
bool ParseRampOptions(std::map<std::string, std::string>& given, PublishCommand& parsed, std::string& error) {
    if (given.count("--ramp") == 0) {
        // Without a ramp these options would have no effect, so they are refused instead of being
        // dropped silently.
        for (const char* option :
             {"--step", "--halt-above", "--halt-min-reports", "--halt-network-cap", "--halt-min-networks"}) {
            if (given.count(option) != 0) {
                error = std::string("publish: ") + option + " needs --ramp";
                return false;
            }
        }
        return true;
    }
    // Both would write rolloutPercent: the ramp puts its first share there and the given
    // percentage would be lost.
    if (parsed.percentGiven) {
        error = "publish: --ramp and --rollout-percent exclude each other: the ramp sets the share";
        return false;
    }
    if (given.count("--step") == 0) {
        error = "publish: --ramp needs --step, the length of each share";
        return false;
    }
    Ramp ramp;
    if (!ParseRampSteps(given["--ramp"], ramp.steps, error) ||
        !ParseStepLength(given["--step"], ramp.stepSeconds, error)) {
        error = "publish: " + error;
        return false;
    }
    // The default that the usage text promises; --halt-min-reports replaces it below. The share
    // limit, network cap and network minimum keep the values a new Ramp starts with unless their
    // options are given.
    ramp.haltMinReports = 50;
    if (given.count("--halt-above") != 0 && !ParseShareLimit(given["--halt-above"], ramp.haltAboveBasisPoints, error)) {
        error = "publish: " + error;
        return false;
    }
    unsigned long number = 0;
    if (given.count("--halt-min-reports") != 0) {
        if (!ParseNumber("--halt-min-reports", given["--halt-min-reports"], 1, 1000000000UL, number, error)) {
            error = "publish: " + error;
            return false;
        }
        ramp.haltMinReports = number;
    }
    if (given.count("--halt-network-cap") != 0) {
        if (!ParseNumber("--halt-network-cap", given["--halt-network-cap"], 1, kMaxNetworkCap, number, error)) {
            error = "publish: " + error;
            return false;
        }
        ramp.networkCap = static_cast<std::uint32_t>(number);
    }
    if (given.count("--halt-min-networks") != 0) {
        if (!ParseNumber("--halt-min-networks", given["--halt-min-networks"], 1, kMaxMinNetworks, number, error)) {
            error = "publish: " + error;
            return false;
        }
        ramp.minNetworks = static_cast<std::uint32_t>(number);
    }
    // The release starts at the ramp's first share: "1,5,20,100" gives 1. This has to come before
    // the move on the next line, which takes the steps out of ramp.
    parsed.release.rolloutPercent = ramp.steps.front();
    parsed.release.ramp = std::move(ramp);
    return true;
}

}  // namespace

// Printed for --help and after a command line that does not parse. The ranges and defaults written
// here repeat those in the parsing code, so a change to one needs the same change to the other.
const char* const kPublishUsage =
    "usage: mivora-updated publish --database URI --product N --upgrade-version N\n"
    "                              (--ftp-address A.B.C.D [--ftp-port N] | --mirror A.B.C.D[:PORT][=WEIGHT] ...)\n"
    "                              [--folder DIR] [--example-version N] [--update-mode N]\n"
    "                              [--rollout-percent P | --ramp P,P,... --step LENGTH\n"
    "                               [--halt-above SHARE] [--halt-min-reports N] [--halt-network-cap N]\n"
    "                               [--halt-min-networks N]] [--testers ID,ID,...]\n"
    "       mivora-updated publish --database URI --product N [--rollout-percent P] [--testers ID,ID,...]\n"
    "       mivora-updated publish --database URI --product N --halt | --resume\n"
    "       mivora-updated publish --config FILE --product N --halt | --resume\n"
    "       mivora-updated publish --database URI --product N --withdraw\n"
    "  --database URI         postgresql://... the servers share\n"
    "  --config FILE          with --halt or --resume: the config of a server on a SQLite file (whose\n"
    "                         releases and ramps are in that config); the running server is asked through\n"
    "                         its admin listener (admin_listen)\n"
    "  --product N            product number (0-255) the launcher sends; Mivora is 16\n"
    "  --upgrade-version N    upgrade version available (0-65535)\n"
    "  --example-version N    example version (0-65535, default 0)\n"
    "  --update-mode N        update mode (0-255, default 0); bit 0x10 asks the launcher to prompt\n"
    "  --ftp-address A.B.C.D  IPv4 address of the FTP server holding the upgrade\n"
    "  --ftp-port N           its port (1-65535, default 21)\n"
    "  --mirror A.B.C.D[:PORT][=WEIGHT]\n"
    "                         an FTP server holding the upgrade, instead of --ftp-address; repeat it for\n"
    "                         several, each on an address of its own (port default 21, weight 1-1000,\n"
    "                         default 1: its share of the installations against the others)\n"
    "  --folder DIR           the signed upgrade folder the mirrors hold: the server records the SHA-256\n"
    "                         of its manifest and signature (and certificate and delta index) and offers\n"
    "                         only the mirrors that hold it; without it every mirror is offered unchecked\n"
    "  --rollout-percent P    share of installations offered the release (0-100, default 100); the\n"
    "                         others get the last release that was at 100 %, or nothing new\n"
    "  --testers ID,ID,...    installations offered the release whatever the share (default none)\n"
    "  --ramp P,P,...         rising shares the rollout climbs through by itself, one per step (1,5,20,100)\n"
    "  --step LENGTH          how long each share of the ramp lasts: 90s, 30m, 24h, 7d\n"
    "  --halt-above SHARE     halt the ramp when more than this share of the installations that reported\n"
    "                         on the release failed, such as 3% (default: never halt by itself)\n"
    "  --halt-min-reports N   the installations needed before the failure share is judged (default 50)\n"
    "  --halt-network-cap N   the installations of one network (an IPv4 /24) that weigh in the share at\n"
    "                         most (default 5)\n"
    "  --halt-min-networks N  the networks the failing installations must come from to halt (default 5)\n"
    "  --halt                 stop the product's ramp at the share it offers now\n"
    "  --resume               let a halted ramp go on: its step starts anew, and only reports from now\n"
    "                         on are judged\n"
    "  --withdraw             stop offering anything for the product\n"
    "Without --upgrade-version, --rollout-percent and --testers change the published release's share\n"
    "and testers (\"\" for no testers) and nothing else; a share given so ends a ramp.\n";

// Works in stages: collect the options, settle which kind of change is asked for, refuse
// combinations that do not fit it, then convert the values. The kinds are withdraw, halt, resume,
// a change of share or testers only, and a full publish. The later stages rely on the earlier
// ones, for instance on required options being present when their values are read.
bool ParsePublishCommand(const std::vector<std::string>& arguments, PublishCommand& parsed, std::string& error) {
    // Holds the options that take a value, except --mirror, which may be repeated. The flags are
    // not in it either, and the checks below that look at its size or its keys count on that.
    std::map<std::string, std::string> given;
    std::vector<Mirror> mirrors;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Ends the parsing at once, so nothing after it is looked at and no option is required. A
        // mistake before it is still reported first.
        if (option == "-h" || option == "--help") {
            parsed.helpRequested = true;
            return true;
        }
        if (option == "--withdraw" || option == "--halt" || option == "--resume") {
            // A reference to the one field this option sets, so that a single test catches a
            // repeat of any of the three.
            bool& flag = option == "--withdraw" ? parsed.withdraw : option == "--halt" ? parsed.halt : parsed.resume;
            if (flag) {
                error = "publish: " + option + " given twice";
                return false;
            }
            flag = true;
            continue;
        }
        if (option == "--mirror") {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                error = "publish: --mirror needs a value";
                return false;
            }
            Mirror mirror;
            // Stepping i here consumes the value, so that the loop does not take it for the next
            // option.
            if (!ParseMirror(arguments[++i], mirror, error)) {
                error.insert(0, "publish: --mirror ");
                return false;
            }
            mirrors.push_back(mirror);
            continue;
        }
        if (option != "--database" && option != "--product" && option != "--upgrade-version" &&
            option != "--example-version" && option != "--update-mode" && option != "--ftp-address" &&
            option != "--ftp-port" && option != "--rollout-percent" && option != "--testers" && option != "--ramp" &&
            option != "--step" && option != "--halt-above" && option != "--halt-min-reports" &&
            option != "--halt-network-cap" && option != "--halt-min-networks" && option != "--config" &&
            option != "--folder") {
            error = "publish: unknown option " + option;
            return false;
        }
        // An empty list of testers is a value: it clears them.
        if (i + 1 >= arguments.size() || (arguments[i + 1].empty() && option != "--testers")) {
            error = "publish: " + option + " needs a value";
            return false;
        }
        // emplace leaves an existing entry alone and reports false, which is how a repeated option
        // is noticed.
        if (!given.emplace(option, arguments[++i]).second) {
            error = "publish: " + option + " given twice";
            return false;
        }
    }
    // Only the share or the testers: a change to the release already published.
    const bool rolloutFieldsOnly = std::all_of(given.begin(), given.end(), [](const auto& option) {
        return option.first == "--database" || option.first == "--product" || option.first == "--rollout-percent" ||
               option.first == "--testers";
    });
    const bool haltOrResume = parsed.halt || parsed.resume;
    // Mirrors are kept outside the map, so rolloutFieldsOnly cannot see them. Without this check,
    // "--rollout-percent 50 --mirror ..." would pass as a change of share and the mirror would be
    // ignored.
    if (!mirrors.empty() && (parsed.withdraw || haltOrResume || rolloutFieldsOnly)) {
        error = "publish: --mirror goes with --upgrade-version, as a release's FTP servers";
        return false;
    }
    if (int(parsed.withdraw) + int(parsed.halt) + int(parsed.resume) > 1) {
        error = "publish: --withdraw, --halt and --resume go alone";
        return false;
    }
    // --database and --product alone ask for no change. They leave this false, so the command
    // counts as a full publish and is refused below for lacking --upgrade-version.
    parsed.rolloutOnly = !parsed.withdraw && !haltOrResume && rolloutFieldsOnly &&
                         given.count("--rollout-percent") + given.count("--testers") != 0;
    if (given.count("--config") != 0) {
        if (!haltOrResume) {
            error = "publish: --config goes with --halt or --resume only";
            return false;
        }
        if (given.count("--database") != 0) {
            error = "publish: give --database or --config, not both";
            return false;
        }
    }
    // The config names the database: PostgreSQL's is changed directly, a SQLite server is asked.
    const bool byConfig = given.count("--config") != 0;
    // What each kind cannot do without. A full publish also needs an FTP server, which is checked
    // apart because either of two options can name it.
    const std::vector<std::string> required =
        parsed.withdraw || haltOrResume || parsed.rolloutOnly
            ? std::vector<std::string>{"--database", "--product"}
            : std::vector<std::string>{"--database", "--product", "--upgrade-version"};
    for (const std::string& option : required) {
        // With --config the database is found in the config file, so its absence here is no
        // mistake.
        if (given.count(option) == 0 && !(byConfig && option == "--database")) {
            error = "publish: " + option + " is required";
            return false;
        }
    }
    const bool publishing = !parsed.withdraw && !haltOrResume && !parsed.rolloutOnly;
    if (publishing && given.count("--ftp-address") == 0 && mirrors.empty()) {
        error = "publish: --ftp-address or --mirror is required";
        return false;
    }
    if (!mirrors.empty() && (given.count("--ftp-address") != 0 || given.count("--ftp-port") != 0)) {
        error = "publish: give --mirror or --ftp-address (and --ftp-port), not both";
        return false;
    }
    // The required options are known to be present by now, so the map holds the product and either
    // the database or the config. A third entry is an option that has no meaning for these three
    // kinds.
    if ((parsed.withdraw || haltOrResume) && given.size() > 2) {
        error = std::string("publish: ") +
                (parsed.withdraw ? "--withdraw"
                 : parsed.halt   ? "--halt"
                                 : "--resume") +
                " takes only --database (or --config) and --product";
        return false;
    }
    // Just one of the two fields is filled. An empty configPath tells RunPublish to use the
    // database given here.
    parsed.database = byConfig ? "" : given["--database"];
    parsed.configPath = byConfig ? given["--config"] : "";
    // Only a database named on the command line can be judged here. One named by a config is not
    // known until RunPublish loads that file.
    if (parsed.configPath.empty() && !TakesPublishedReleases(parsed.database)) {
        if (haltOrResume) {
            error =
                "publish: the ramps of a server on a SQLite file are halted and resumed through that server:"
                " give its --config instead of --database";
            return false;
        }
        error =
            "publish: --database must be a postgresql:// URI (with a SQLite file, releases live in the config file)";
        return false;
    }
    unsigned long number = 0;
    if (!ParseNumber("--product", given["--product"], 0, 255, number, error)) return false;
    parsed.product = static_cast<std::uint8_t>(number);
    // These kinds need nothing but the product, so the release keeps its initial values.
    if (parsed.withdraw || haltOrResume) return true;
    // percentGiven and testersGiven travel on to the database with the change, so that a value
    // left out is told apart from one that was given. An empty --testers sets testersGiven with an
    // empty list, which clears the testers; leaving the option out does not.
    parsed.percentGiven = given.count("--rollout-percent") != 0;
    if (parsed.percentGiven) {
        if (!ParseNumber("--rollout-percent", given["--rollout-percent"], 0, 100, number, error)) return false;
        parsed.release.rolloutPercent = static_cast<std::uint8_t>(number);
    }
    parsed.testersGiven = given.count("--testers") != 0;
    if (parsed.testersGiven && !ParseTesters(given["--testers"], parsed.release.testers, error)) return false;
    // A change of share or testers ends here, before the fields of a full release are asked for.
    if (parsed.rolloutOnly) return true;
    if (!ParseNumber("--upgrade-version", given["--upgrade-version"], 0, 65535, number, error)) return false;
    parsed.release.upgradeVersion = static_cast<std::uint16_t>(number);
    if (given.count("--example-version") != 0) {
        if (!ParseNumber("--example-version", given["--example-version"], 0, 65535, number, error)) return false;
        parsed.release.exampleVersion = static_cast<std::uint16_t>(number);
    }
    if (given.count("--update-mode") != 0) {
        if (!ParseNumber("--update-mode", given["--update-mode"], 0, 255, number, error)) return false;
        parsed.release.updateMode = static_cast<std::uint8_t>(number);
    }
    // Comes after the share is read, because it tests percentGiven and, with a ramp, sets
    // rolloutPercent itself.
    if (!ParseRampOptions(given, parsed, error)) return false;
    // A single FTP address becomes a list of one mirror, so that the check and SetMirrors below
    // handle both forms alike.
    if (mirrors.empty()) {
        Mirror mirror;
        if (given.count("--ftp-port") != 0) {
            if (!ParseNumber("--ftp-port", given["--ftp-port"], 1, 65535, number, error)) return false;
            mirror.port = static_cast<std::uint16_t>(number);
        }
        // The reply has room for four address bytes only, so no host names.
        in_addr address{};
        // inet_pton gives 1 only for a complete dotted address; a host name or a short form such
        // as "10.1" gives 0.
        if (inet_pton(AF_INET, given["--ftp-address"].c_str(), &address) != 1) {
            error = "publish: --ftp-address " + given["--ftp-address"] + " is not a dotted IPv4 address";
            return false;
        }
        // s_addr is in network byte order, so its bytes in memory already run as A, B, C, D
        // whatever the machine's own order. Reading it as a number and shifting would depend on
        // that order.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
        for (int i = 0; i < 4; ++i) mirror.address[i] = bytes[i];
        mirrors.push_back(mirror);
    }
    if (!CheckMirrorSet(mirrors, error)) {
        error = "publish: --mirror: " + error;
        return false;
    }
    SetMirrors(parsed.release, std::move(mirrors));
    // Needs the upgrade version parsed above. Being the last step, it reads the folder only once
    // all the other options have been accepted.
    if (given.count("--folder") != 0 &&
        !ReadPublishedFolder(given["--folder"], parsed.release.upgradeVersion, parsed.release.folder, error)) {
        error = "publish: --folder: " + error;
        return false;
    }
    return true;
}

// Carries out a command that ParsePublishCommand accepted and returns the process's exit status.
// The caller prints message to standard output when the status is 0 and logs it otherwise, so each
// path has to leave a text there that fits its outcome.
int RunPublish(const PublishCommand& command, std::string& message) {
    ReleaseChange change;
    // The parser lets at most one of the three flags through and sets rolloutOnly only without
    // them, so the order of these tests does not matter. Publish is what remains when none is set.
    change.kind = command.withdraw      ? ReleaseChange::Kind::Withdraw
                  : command.halt        ? ReleaseChange::Kind::Halt
                  : command.resume      ? ReleaseChange::Kind::Resume
                  : command.rolloutOnly ? ReleaseChange::Kind::Rollout
                                        : ReleaseChange::Kind::Publish;
    change.product = command.product;
    change.release = command.release;
    change.percentGiven = command.percentGiven;
    change.testersGiven = command.testersGiven;
    std::string databaseName = command.database;
    // Only a halt or a resume can get here with a config, which is why the path built below
    // chooses between just those two.
    if (!command.configPath.empty()) {
        std::optional<ServerConfig> config = LoadServerConfig(command.configPath, message);
        if (!config) {
            message = "publish: " + message;
            return 1;
        }
        databaseName = config->databasePath;
        // A config that names a PostgreSQL database skips this block, and the change is made
        // directly below, as with --database.
        if (!TakesPublishedReleases(databaseName)) {
            // The server holds its SQLite file alone: it stores the change and serves it at once.
            const std::string path = "/ramps/" + std::to_string(command.product) + (command.halt ? "/halt" : "/resume");
            // The server makes its token under the same database path when it starts, so this
            // command has to be able to read what was stored there.
            std::string token;
            if (!ReadAdminToken(databaseName, token, message)) {
                message = "publish: " + message;
                return 1;
            }
            int status = 0;
            // False means that no answer came, or that the listener is off. An answer that refuses
            // the change counts as true here and is told apart by its status below.
            if (!AskTheServer(config->adminListen, "POST", path, status, message, "Bearer " + token)) {
                message = "publish: the server's admin listener " +
                          (config->adminListen.empty() ? std::string("is off (admin_listen)")
                                                       : "at " + config->adminListen + " did not answer") +
                          "; a SQLite server's ramps are halted and resumed through it, while it runs";
                return 1;
            }
            while (!message.empty() && message.back() == '\n') message.pop_back();
            // Any status but 200 is a failure, with the server's own text as the message. Its
            // trailing newlines are gone by now, because the caller adds one when it prints.
            return status == 200 ? 0 : 1;
        }
    }
    // The change goes to the database itself here, with no server asked. The running servers take
    // it up through their release watchers.
    const std::unique_ptr<Database> database = OpenDatabase(databaseName, message);
    if (!database) return 1;
    // An unknown outcome has an exit status of its own, so that a script does not take it for a
    // plain failure: the change may have been stored.
    switch (database->Publish(change, message)) {
        case PublishOutcome::Published: return 0;
        case PublishOutcome::Failed: return 1;
        case PublishOutcome::Unknown: return kPublishOutcomeUnknown;
    }
    // Reached only if Publish returns a value outside the three above, which then counts as a
    // failure.
    return 1;
}

}  // namespace mivora
