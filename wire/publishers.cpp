/*
 * Writes a publisher rule as text, reads it back strictly, and decides which pins hold for an
 * upgrade folder. The judge does not check signatures over the text it was given: it parses the
 * text, renders the body again and counts root signatures over that rendering. Parser and writer
 * must therefore agree byte for byte on one spelling. Nothing is kept between calls; the serial
 * accepted earlier comes in as an argument.
 */
#include "wire/publishers.h"

#include <algorithm>

#include "wire/canonical_text.h"
#include "wire/certificate.h"

namespace mivora {
namespace {

constexpr std::string_view kFirstLine = "mivora-upgrade-publishers 1";

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

// Sorts a copy of the pins, so a rule filled in any order gives the same bytes and the caller's
// rule stays as it was. Duplicates are not removed: they would be written twice, and
// ParsePublisherRule refuses such a text.
std::string PublisherRuleSignedBytes(const PublisherRule& rule) {
    std::vector<PublisherPin> pins = rule.pins;
    std::sort(pins.begin(), pins.end());
    std::string text(kFirstLine);
    text += "\nproduct " + rule.product;
    text += "\nserial " + std::to_string(rule.serial);
    text += '\n';
    for (const PublisherPin& pin : pins) text += "pin " + PinHex(pin) + "\n";
    return text;
}

std::string FormatPublisherRule(const PublisherRule& rule) {
    return PublisherRuleSignedBytes(rule) + FormatRootSignatureLines(rule.signatures);
}

bool ParsePublisherRule(std::string_view text, PublisherRule& out, std::string* error) {
    if (text.size() > kMaxPublishersBytes) {
        SetError(error, "larger than " + std::to_string(kMaxPublishersBytes) + " bytes");
        return false;
    }
    std::string_view rest = text;
    // Each line of the body, with its label checked; false when it is not there.
    auto line = [&](std::string_view label, std::string_view& value) {
        // A last line without LF is refused here instead of being read short. `rest` moves forward
        // on success alone.
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return false;
        const std::string_view whole = rest.substr(0, end);
        // The size test must come first, because the last test reads whole[label.size()]. For
        // "serial 3" the label takes 6 characters, the space is at index 6 and the value is "3".
        if (whole.size() <= label.size() || whole.substr(0, label.size()) != label || whole[label.size()] != ' ') {
            return false;
        }
        value = whole.substr(label.size() + 1);
        rest.remove_prefix(end + 1);
        return true;
    };
    // The LF is compared too, so a CR or another digit after the 1 is refused. A match also proves
    // that the 28 characters removed below are there.
    if (rest.substr(0, kFirstLine.size() + 1) != std::string(kFirstLine) + "\n") {
        SetError(error,
                 "not a publishers file of format 1 (the first line must be \"" + std::string(kFirstLine) + "\")");
        return false;
    }
    rest.remove_prefix(kFirstLine.size() + 1);
    // Filled on the side and moved to `out` at the end, so a refusal at any step leaves the
    // caller's rule untouched.
    PublisherRule parsed;
    std::string_view value;
    if (!line("product", value) || !IsProductName(value)) {
        SetError(error, "expected the product line, a name of 1 to 32 letters, digits, '.', '_' or '-'");
        return false;
    }
    parsed.product = std::string(value);
    uint64_t serial = 0;
    // 0 is refused because JudgePublisherRule reads an accepted serial of 0 as "none accepted
    // yet". The upper limit keeps the cast to 32 bits lossless.
    if (!line("serial", value) || !ParseCanonicalDecimal(value, 0xFFFFFFFFu, serial) || serial == 0) {
        SetError(error, "expected the serial line, a whole number from 1 to 4294967295 without leading zeros");
        return false;
    }
    parsed.serial = static_cast<uint32_t>(serial);
    while (rest.substr(0, 4) == "pin ") {
        PublisherPin pin{};
        if (!line("pin", value) || !ParseLowercaseHex(value, pin)) {
            SetError(error, "a pin must be a SHA-256 in 64 lowercase hex digits");
            return false;
        }
        // Comparing with the last pin is enough: if each pin is greater than the one before, the
        // list is sorted and distinct. The order must match the sort in PublisherRuleSignedBytes,
        // or the rendered body would differ from the text the roots signed.
        if (!parsed.pins.empty() && pin <= parsed.pins.back()) {
            SetError(error, pin == parsed.pins.back() ? "a pin is given twice" : "pins out of order (sorted)");
            return false;
        }
        if (parsed.pins.size() == kMaxPublisherPins) {
            SetError(error, "more than " + std::to_string(kMaxPublisherPins) + " pins");
            return false;
        }
        parsed.pins.push_back(pin);
    }
    if (parsed.pins.empty()) {
        SetError(error, "no pin: a rule must name at least one publisher");
        return false;
    }
    if (!ParseRootSignatureLines(rest, parsed.signatures, error)) return false;
    out = std::move(parsed);
    return true;
}

const char* PublisherRuleCheckName(PublisherRuleCheck check) {
    switch (check) {
        case PublisherRuleCheck::NoRule: return "NoRule";
        case PublisherRuleCheck::BuiltIn: return "BuiltIn";
        case PublisherRuleCheck::Accepted: return "Accepted";
        case PublisherRuleCheck::Unreadable: return "Unreadable";
        case PublisherRuleCheck::Malformed: return "Malformed";
        case PublisherRuleCheck::TooFewRootSignatures: return "TooFewRootSignatures";
        case PublisherRuleCheck::WrongProduct: return "WrongProduct";
        case PublisherRuleCheck::SerialRevoked: return "SerialRevoked";
        case PublisherRuleCheck::Dropped: return "Dropped";
    }
    return "unknown";
}

// Stops at the first check that fails: presence, form, root signatures, product, serial. A refused
// verdict can still hold the parsed rule, so callers must take the pins from verdict.pins, which
// stays empty then, and not from verdict.rule.
PublisherRuleVerdict JudgePublisherRule(PublishersPresence presence, std::string_view text,
                                        const std::vector<PublisherPin>& builtIn, std::size_t rootCount,
                                        std::size_t threshold, std::string_view product, uint32_t acceptedSerial,
                                        SignatureChecker& checker) {
    PublisherRuleVerdict verdict;
    switch (presence) {
        case PublishersPresence::Absent:
            // Asked before the built-in pins: with serial 3 accepted earlier, a folder without the
            // file is Dropped even if pins are built in. With neither, the verdict keeps its
            // initial NoRule.
            if (acceptedSerial > 0) {
                verdict.check = PublisherRuleCheck::Dropped;
                verdict.why = "the folder has no Upgrade.publishers, but serial " + std::to_string(acceptedSerial) +
                              " was accepted before";
            } else if (!builtIn.empty()) {
                verdict.check = PublisherRuleCheck::BuiltIn;
                verdict.pins = builtIn;
            }
            return verdict;
        case PublishersPresence::Unreadable:
            verdict.check = PublisherRuleCheck::Unreadable;
            verdict.why = "Upgrade.publishers cannot be read";
            return verdict;
        case PublishersPresence::Read: break;
    }
    if (!ParsePublisherRule(text, verdict.rule, &verdict.why)) {
        verdict.check = PublisherRuleCheck::Malformed;
        verdict.why = "Upgrade.publishers: " + verdict.why;
        return verdict;
    }
    const std::size_t signedBy =
        CountRootSignatures(PublisherRuleSignedBytes(verdict.rule), verdict.rule.signatures, rootCount, checker);
    // A threshold of 0 would take anybody's rule: it counts as 1.
    if (signedBy < std::max<std::size_t>(threshold, 1)) {
        verdict.check = PublisherRuleCheck::TooFewRootSignatures;
        verdict.why = "Upgrade.publishers is signed by " + std::to_string(signedBy) + " of the " +
                      std::to_string(std::max<std::size_t>(threshold, 1)) + " roots it needs";
    } else if (verdict.rule.product != product) {
        verdict.check = PublisherRuleCheck::WrongProduct;
        verdict.why = "Upgrade.publishers is for product " + verdict.rule.product;
    } else if (verdict.rule.serial < acceptedSerial) {
        verdict.check = PublisherRuleCheck::SerialRevoked;
        verdict.why = "Upgrade.publishers has serial " + std::to_string(verdict.rule.serial) + ", below " +
                      std::to_string(acceptedSerial) + " accepted before";
    } else {
        // An equal serial gets here too: 3 passes against an accepted 3, 2 does not.
        // acceptedSerial is passed by value, so recording the new serial is left to the caller.
        verdict.check = PublisherRuleCheck::Accepted;
        verdict.pins = verdict.rule.pins;
    }
    return verdict;
}

}  // namespace mivora
