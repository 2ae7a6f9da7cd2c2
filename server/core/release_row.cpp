/*
 * Turns one row of column texts into a Release, checking each value's range before it is narrowed
 * to its field. ReadReleaseRow reads the product first, so that later errors can name it, then the
 * offer with its mirrors and folder, the share and testers, and last the optional fallback and
 * ramp. The fallback goes through the same two lambdas as the release itself, only with other
 * column offsets. Everything is gathered in a local Release that reaches the caller only when the
 * whole row has passed.
 */
#include "server/core/release_row.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>
#include <utility>

namespace mivora {
namespace {

// A whole number in [min, max], all of `text`.
bool ReadNumber(const char* text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    // NULL fails like bad text, so a column read through here is required unless the caller tests
    // for NULL first. `out` is written only on success.
    if (text == nullptr) return false;
    const std::string_view digits(text);
    std::uint64_t value = 0;
    // from_chars takes no leading space or sign for an unsigned type and reports overflow, so
    // "-1", " 5" and a number beyond 64 bits all fail; the end check below refuses "12abc".
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (failed != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
    if (value < min || value > max) return false;
    out = value;
    return true;
}

bool ReadAddress(const char* text, std::array<std::uint8_t, 4>& address) {
    return text != nullptr && ParseDottedAddress(text, address);
}

// A smallint[] of rising percentages from 1 to 100, as PostgreSQL writes it: "{1,5,100}".
bool ReadSteps(const char* text, std::vector<std::uint8_t>& steps) {
    // `text` must not be null and `steps` must arrive empty: its emptiness is what marks the first
    // element, the one with no comma before it.
    const std::string_view whole(text);
    // Three characters are the least that hold a step, as in "{1}"; an empty array "{}" is refused
    // here.
    if (whole.size() < 3 || whole.front() != '{' || whole.back() != '}') return false;
    const char* at = whole.data() + 1;
    const char* const end = whole.data() + whole.size() - 1;
    while (at != end) {
        if (!steps.empty()) {
            if (*at != ',') return false;
            ++at;
        }
        unsigned value = 0;
        const auto [next, failed] = std::from_chars(at, end, value);
        // A trailing comma, as in "{1,5,}", leaves nothing to read and fails here. The range check
        // comes before the cast to one byte, which would turn 257 into 1.
        if (failed != std::errc() || next == at || value < 1 || value > 100) return false;
        if (!steps.empty() && value <= steps.back()) return false;
        steps.push_back(static_cast<std::uint8_t>(value));
        at = next;
    }
    return !steps.empty();
}

}  // namespace

bool ParseIdentifierArray(std::string_view text, std::vector<std::uint32_t>& identifiers) {
    // Cleared first because an empty list marks the first element below. "{}" skips the loop and
    // succeeds with no identifiers; after a failure the list may hold the elements read so far.
    identifiers.clear();
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    const char* at = text.data() + 1;
    const char* const end = text.data() + text.size() - 1;
    while (at != end) {
        if (!identifiers.empty()) {
            if (*at != ',') return false;
            ++at;
        }
        std::uint64_t value = 0;
        const auto [next, failed] = std::from_chars(at, end, value);
        if (failed != std::errc() || next == at || value < 1 || value > 0xFFFFFFFFu) return false;
        identifiers.push_back(static_cast<std::uint32_t>(value));
        at = next;
    }
    // Sorted for the lookups of a poll; the array may have been written in any order.
    std::sort(identifiers.begin(), identifiers.end());
    // std::unique drops only equal neighbours, so it relies on the sort: "{1042,7,7}" ends as 7,
    // 1042.
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());
    return true;
}

bool ReadReleaseRow(const ReleaseRowText& row, std::uint8_t& product, Release& release, std::string& error) {
    // Builds the message and returns false. The value is cut to 40 characters because a column
    // such as testers can be very long.
    const auto refuse = [&](std::size_t column, const char* expected) {
        const char* value = row[column];
        std::string shown = value == nullptr ? "NULL" : "\"" + std::string(value).substr(0, 40) + "\"";
        if (value != nullptr && std::string_view(value).size() > 40) shown += "...";
        error = std::string("column ") + kReleaseColumns[column] + " holds " + shown + ", expected " + expected;
        return false;
    };
    std::uint64_t number = 0;
    if (!ReadNumber(row[0], 0, 255, number)) {
        const bool read = refuse(0, "a product number from 0 to 255");
        error = "a release: " + error;
        return read;
    }
    product = static_cast<std::uint8_t>(number);
    // Puts the product in front of refuse's message, as in: the release of product 3: column
    // ftp_port holds "0", expected a port from 1 to 65535. It returns false, so a caller can
    // return its result directly.
    const auto failed = [&](std::size_t column, const char* expected) {
        refuse(column, expected);
        error = "the release of product " + std::to_string(product) + ": " + error;
        return false;
    };
    // The reply's fields, in columns first..first+4.
    const auto readOffer = [&](std::size_t first, Release& offer) {
        if (!ReadNumber(row[first], 0, 65535, number)) return failed(first, "a whole number from 0 to 65535");
        offer.upgradeVersion = static_cast<std::uint16_t>(number);
        if (!ReadNumber(row[first + 1], 0, 65535, number)) return failed(first + 1, "a whole number from 0 to 65535");
        offer.exampleVersion = static_cast<std::uint16_t>(number);
        if (!ReadNumber(row[first + 2], 0, 255, number)) return failed(first + 2, "a whole number from 0 to 255");
        offer.updateMode = static_cast<std::uint8_t>(number);
        if (!ReadAddress(row[first + 3], offer.ftpAddress)) return failed(first + 3, "a dotted IPv4 address");
        if (!ReadNumber(row[first + 4], 1, 65535, number)) return failed(first + 4, "a port from 1 to 65535");
        offer.ftpPort = static_cast<std::uint16_t>(number);
        return true;
    };
    // The mirrors and folder of an offer, from `mirrorColumn` on; those of a
    // release published by a server that knew only one FTP server are missing, or left over from an
    // earlier publish of the version when they no longer start with its ftp_address.
    const auto readMirrors = [&](std::size_t mirrorColumn, Release& offer) {
        std::vector<Mirror> mirrors;
        std::string why;
        if (row[mirrorColumn] != nullptr && !ParseMirrorList(row[mirrorColumn], mirrors, why)) {
            return failed(mirrorColumn, "mirrors A.B.C.D:PORT=WEIGHT, each on an address of its own");
        }
        // The list counts only if its first entry is this offer's own address and port. Otherwise,
        // or when the column was NULL, the offer gets that single server with weight 1, so the
        // list given to SetMirrors is never empty, as it requires.
        if (mirrors.empty() || mirrors.front().address != offer.ftpAddress || mirrors.front().port != offer.ftpPort) {
            mirrors = {Mirror{offer.ftpAddress, offer.ftpPort, 1}};
        }
        SetMirrors(offer, std::move(mirrors));
        // In the order of the five columns after the mirrors, since the loop pairs them by
        // position: columns 25 to 29 for the release, 31 to 35 for the fallback. A NULL leaves its
        // field empty.
        std::string PublishedFolder::*const fields[] = {
            &PublishedFolder::manifestSha256, &PublishedFolder::signatureSha256, &PublishedFolder::certificateSha256,
            &PublishedFolder::deltasSha256, &PublishedFolder::deltasSignatureSha256};
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            const char* hex = row[mirrorColumn + 1 + i];
            if (hex == nullptr) continue;
            if (!IsSha256Hex(hex)) return failed(mirrorColumn + 1 + i, "a SHA-256 in lowercase hex");
            offer.folder.*fields[i] = hex;
        }
        if (!offer.folder.manifestSha256.empty() && !offer.folder.Known()) {
            return failed(mirrorColumn + 2, "a SHA-256 in lowercase hex");
        }
        return true;
    };
    Release read;
    // readOffer must run first: readMirrors compares the list with the address and port it has
    // just stored.
    if (!readOffer(1, read) || !readMirrors(24, read)) return false;
    if (!ReadNumber(row[6], 0, 100, number)) return failed(6, "a percentage from 0 to 100");
    read.rolloutPercent = static_cast<std::uint8_t>(number);
    if (row[7] == nullptr || !ParseIdentifierArray(row[7], read.testers)) {
        return failed(7, "a list of installation identifiers from 1 to 4294967295");
    }
    // Columns 8 to 12 are the fallback's reply fields. One value among them makes all five
    // required, so a half-written fallback refuses the row; with all five NULL there is no
    // fallback and its mirror columns are not looked at.
    const bool anyFallback = std::any_of(row.begin() + 8, row.begin() + 13, [](const char* v) { return v != nullptr; });
    if (anyFallback) {
        Release fallback;
        if (!readOffer(8, fallback) || !readMirrors(30, fallback)) return false;
        read.fallback = std::make_shared<const Release>(std::move(fallback));
    }
    // ramp_steps alone decides whether there is a ramp: published_at may be set without one, and
    // the other ramp columns are then ignored.
    if (row[14] != nullptr) {
        Ramp ramp;
        // The steps come first because the bounds of halted_step and resumed_step are steps.size()
        // - 1, which would wrap around for an empty list; ReadSteps never succeeds with one.
        if (!ReadSteps(row[14], ramp.steps)) return failed(14, "rising percentages from 1 to 100");
        if (!ReadNumber(row[13], 0, std::uint64_t{1} << 40, number)) return failed(13, "a time after 1970");
        ramp.publishedAt = static_cast<std::int64_t>(number);
        if (!ReadNumber(row[15], 1, 366 * 86400, number)) return failed(15, "a step length from 1 s to 366 days");
        ramp.stepSeconds = static_cast<std::int64_t>(number);
        if (!ReadNumber(row[16], 0, 10000, number)) return failed(16, "hundredths of a percent from 0 to 10000");
        ramp.haltAboveBasisPoints = static_cast<std::uint32_t>(number);
        if (!ReadNumber(row[17], 0, std::uint64_t{1} << 40, number)) return failed(17, "a number of reports");
        ramp.haltMinReports = number;
        if (row[18] != nullptr) {
            // An index from zero: steps {1,5,100} allow 0 to 2.
            if (!ReadNumber(row[18], 0, ramp.steps.size() - 1, number)) return failed(18, "one of the ramp's steps");
            ramp.halted = true;
            ramp.haltedStep = static_cast<std::size_t>(number);
            ramp.haltReason = row[19] != nullptr ? row[19] : "";
        }
        // Read independently of the halt, so a ramp can carry both. Once resumed_at is set,
        // resumed_step is required.
        if (row[20] != nullptr) {
            if (!ReadNumber(row[20], 0, std::uint64_t{1} << 40, number)) return failed(20, "a time after 1970");
            ramp.resumed = true;
            ramp.resumedAt = static_cast<std::int64_t>(number);
            if (!ReadNumber(row[21], 0, ramp.steps.size() - 1, number)) return failed(21, "one of the ramp's steps");
            ramp.resumedStep = static_cast<std::size_t>(number);
        }
        if (!ReadNumber(row[22], 1, kMaxNetworkCap, number)) return failed(22, "a number of installations");
        ramp.networkCap = static_cast<std::uint32_t>(number);
        if (!ReadNumber(row[23], 1, kMaxMinNetworks, number)) return failed(23, "a number of networks");
        ramp.minNetworks = static_cast<std::uint32_t>(number);
        read.ramp = std::move(ramp);
    }
    release = std::move(read);
    return true;
}

}  // namespace mivora
