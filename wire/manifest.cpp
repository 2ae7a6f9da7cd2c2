/*
 * Turns manifest text into a checked Manifest and a Manifest back into text. ParseManifest has the
 * shared line reader walk the text, collects the file lines through ParseFileLine, and then passes
 * the result to ValidateManifest; the caller's object is written only when both succeed. Spelling
 * is judged while reading and content afterwards, so a manifest built in memory can go through the
 * same content rules. FormatManifest checks nothing and relies on entries that are already valid
 * and sorted.
 */
#include "wire/manifest.h"

#include <cstddef>
#include <map>

#include "wire/canonical_text.h"

namespace mivora {
namespace {

constexpr std::string_view kHeaderLine = "mivora-upgrade-manifest 1";
constexpr std::string_view kVersionKeyword = "version ";
// The blank is part of the keyword, so the rest of the line starts directly with the size.
constexpr std::string_view kFileKeyword = "file ";
constexpr std::size_t kMaxNameLength = 255;  // what NTFS and FAT32 store per name
constexpr char kHexDigits[] = "0123456789abcdef";

void SetError(std::string* error, std::string message) {
    if (error) *error = std::move(message);
}

// The stem ends at the first dot, so "LPT1.tar.gz" is judged as "lpt1". Without a dot, find
// returns npos and substr keeps the whole name.
bool IsDeviceName(std::string_view name) {
    // Windows opens the device for these names whatever extension follows: "con.txt" is a device too.
    const std::string stem = FoldedName(name.substr(0, name.find('.')));
    static const char* const kDevices[] = {"con", "prn", "aux", "nul", "clock$", "conin$", "conout$"};
    for (const char* device : kDevices) {
        if (stem == device) return true;
    }
    // The length test comes first because it keeps the compares and stem[3] in range. "com7"
    // matches; "com0" fails on the digit and "lpt10" on the length.
    return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// "file <size> <sha256> <name>": the name is everything after the third blank.
bool ParseFileLine(std::string_view rest, ManifestEntry& entry, std::string& why) {
    const std::size_t sizeEnd = rest.find(' ');
    if (sizeEnd == std::string_view::npos) {
        why = "expected \"file <size> <sha256> <name>\"";
        return false;
    }
    // The bound here is 64 bits, not 4 GiB: 4294967296 is read without complaint and refused later
    // by ValidateManifest, with a message of its own.
    if (!ParseCanonicalDecimal(rest.substr(0, sizeEnd), UINT64_MAX, entry.size)) {
        why = "size " + QuotedName(rest.substr(0, sizeEnd)) + " is not a decimal number below 2^64";
        return false;
    }
    rest.remove_prefix(sizeEnd + 1);
    const std::size_t hashEnd = rest.find(' ');
    if (hashEnd == std::string_view::npos) {
        why = "expected \"file <size> <sha256> <name>\"";
        return false;
    }
    // A second blank before the hash leaves an empty field here, which is refused and not skipped.
    if (!ParseLowercaseHex(rest.substr(0, hashEnd), entry.sha256)) {
        why = "SHA-256 " + QuotedName(rest.substr(0, hashEnd)) + " is not 64 lowercase hex digits";
        return false;
    }
    // The name is taken as it stands, blanks included, and may be empty; ValidateManifest applies
    // the name rules.
    entry.name = std::string(rest.substr(hashEnd + 1));
    return true;
}

}  // namespace

bool IsPlainFileName(std::string_view name, std::string* why) {
    auto fail = [&](const std::string& reason) {
        SetError(why, reason);
        return false;
    };
    // This must come before name.back() below, which is undefined for an empty view.
    if (name.empty()) return fail("name is empty");
    if (name == "." || name == "..") return fail("name is \".\" or \"..\"");
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        const auto byte = static_cast<uint8_t>(c);
        if (byte == ' ') return fail("name contains a blank (FTP listings split names at blanks)");
        if (byte >= 0x80) return fail("name is not ASCII (FTP carries names in the ANSI code page)");
        if (byte < 0x20 || byte == 0x7F) return fail("name contains a control character");
        if (c == '/' || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
            return fail(std::string("name contains '") + c + "'");
        }
    }
    if (name.back() == '.') return fail("name ends with a dot");
    if (name.size() > kMaxNameLength) return fail("name is longer than 255 characters");
    if (IsDeviceName(name)) return fail("name is a Windows device name");
    return true;
}

// The length test saves building two folded copies; it relies on folding keeping a name's length.
bool SameFileName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && FoldedName(a) == FoldedName(b);
}

// The result points into manifest.files, so it is valid only while that vector is neither changed
// nor destroyed.
const ManifestEntry* FindEntry(const Manifest& manifest, std::string_view name) {
    const std::string wanted = FoldedName(name);
    for (const ManifestEntry& entry : manifest.files) {
        if (FoldedName(entry.name) == wanted) return &entry;
    }
    return nullptr;
}

bool ValidateManifest(const Manifest& manifest, std::string* error) {
    if (manifest.version > kMaxManifestVersion) {
        SetError(error, "version " + std::to_string(manifest.version) + " is out of range 0..65535");
        return false;
    }
    // Maps each folded name to its original spelling, so that the message can quote both names.
    std::map<std::string, const std::string*> seenFolded;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const std::string& name = manifest.files[i].name;
        const std::string label = "file " + QuotedName(name) + ": ";
        std::string why;
        if (!IsPlainFileName(name, &why)) {
            SetError(error, label + why);
            return false;
        }
        if (manifest.files[i].size > kMaxManifestFileSize) {
            SetError(error, label + "size " + std::to_string(manifest.files[i].size) +
                                " is 4 GiB or more (the launcher counts a file's bytes in 32 bits)");
            return false;
        }
        if (SameFileName(name, kManifestFileName) || SameFileName(name, kSignatureFileName) ||
            SameFileName(name, kCertificateFileName)) {
            SetError(error, label + "name is kept for the manifest, its signature and the certificate");
            return false;
        }
        // Strict order gives a set of files just one valid listing. A repeated name that is not
        // next to its twin is reported as out of order.
        if (i > 0 && manifest.files[i - 1].name >= name) {
            SetError(error, label + (manifest.files[i - 1].name == name ? "listed twice"
                                                                        : "out of order (names are sorted by bytes)"));
            return false;
        }
        // Comparing neighbours cannot find these: "A.dll", "Upgrader.exe", "a.dll" is properly
        // sorted, yet the first and last fold to the same key. When emplace fails, `it` is the
        // earlier entry.
        const auto [it, inserted] = seenFolded.emplace(FoldedName(name), &name);
        if (!inserted) {
            SetError(error, "files " + QuotedName(*it->second) + " and " + QuotedName(name) +
                                " differ only in letter case (one file on Windows)");
            return false;
        }
    }
    if (!FindEntry(manifest, kUpgraderFileName)) {
        SetError(error, std::string(kUpgraderFileName) + " is not listed");
        return false;
    }
    return true;
}

bool ParseManifest(std::string_view text, Manifest& out, std::string* error) {
    // Everything is gathered in a local object, so a failure at any step leaves `out` as it was.
    Manifest parsed{};
    auto parseEntry = [&parsed](std::string_view rest, std::string& why) {
        ManifestEntry entry{};
        if (!ParseFileLine(rest, entry, why)) return false;
        parsed.files.push_back(std::move(entry));
        return true;
    };
    if (!ParseVersionedLines(text, "manifest", kMaxManifestBytes, kHeaderLine, kFileKeyword, parsed.version, parseEntry,
                             error))
        return false;
    if (!ValidateManifest(parsed, error)) return false;
    out = std::move(parsed);
    return true;
}

std::string FormatManifest(const Manifest& manifest) {
    std::string text;
    text += kHeaderLine;
    text += '\n';
    text += kVersionKeyword;
    // std::to_string writes no leading zeros, which is the only spelling of a number the parser
    // takes.
    text += std::to_string(manifest.version);
    text += '\n';
    for (const ManifestEntry& entry : manifest.files) {
        text += kFileKeyword;
        text += std::to_string(entry.size);
        text += ' ';
        text += Sha256Hex(entry.sha256);
        text += ' ';
        text += entry.name;
        text += '\n';
    }
    return text;
}

std::string Sha256Hex(const std::array<uint8_t, 32>& digest) {
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (uint8_t byte : digest) {
        // High half first: 0x0f becomes "0f", so a byte always takes two digits.
        hex += kHexDigits[byte >> 4];
        hex += kHexDigits[byte & 0xF];
    }
    return hex;
}

std::string QuotedName(std::string_view text) {
    // The limit counts input bytes, not output: a name of 80 control bytes is shown as 320
    // characters.
    constexpr std::size_t kMaxShown = 80;
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        // Escaping line feeds keeps a message on one line even when the name it quotes contains
        // one.
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xF];
        } else {
            out += text[i];
        }
    }
    if (text.size() > kMaxShown) out += "...";
    out += '"';
    return out;
}

}  // namespace mivora
