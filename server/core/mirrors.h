// The FTP servers a release is offered from, and what publishing recorded of the signed folder they
// must hold.
//
// One FTP server holds one version (the launcher always fetches /Upgrader), so a mirror belongs to a
// release, and the fallback release names mirrors of its own. Every mirror of a release has an
// address of its own: the launcher's report names the address it used, not the port.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivora {

struct Mirror {
    std::array<std::uint8_t, 4> address{};  // IPv4, first dotted part first
    std::uint16_t port = 21;
    // Its share of the installations against the release's other mirrors.
    std::uint32_t weight = 1;

    bool operator==(const Mirror& o) const { return address == o.address && port == o.port && weight == o.weight; }
};

inline constexpr std::uint32_t kMaxMirrorWeight = 1000;
// More would only spread the checks thin; the launcher moves on through three at most.
inline constexpr std::size_t kMaxMirrors = 32;

// What "the release" is on a mirror: the SHA-256 (lowercase hex) of the signed manifest and its
// signature, and of the other head files the launcher fetches where the folder has them (empty: it
// has none). A release published without the manifest's and signature's is offered unchecked.
struct PublishedFolder {
    std::string manifestSha256;
    std::string signatureSha256;
    std::string certificateSha256;
    std::string deltasSha256;
    std::string deltasSignatureSha256;

    bool Known() const { return !manifestSha256.empty() && !signatureSha256.empty(); }
    bool operator==(const PublishedFolder& o) const {
        return manifestSha256 == o.manifestSha256 && signatureSha256 == o.signatureSha256 &&
               certificateSha256 == o.certificateSha256 && deltasSha256 == o.deltasSha256 &&
               deltasSignatureSha256 == o.deltasSignatureSha256;
    }
};

// "a.b.c.d", each part 0..255 in at most three digits, nothing else.
bool ParseDottedAddress(std::string_view text, std::array<std::uint8_t, 4>& address);
std::string DottedAddress(const std::array<std::uint8_t, 4>& address);

// "A.B.C.D[:PORT][=WEIGHT]" (port 1-65535, default 21; weight 1-1000, default 1). False with `error`
// saying what is wrong with it.
bool ParseMirror(std::string_view text, Mirror& mirror, std::string& error);
// Always with port and weight: "192.0.2.11:2121=3".
std::string FormatMirror(const Mirror& mirror);

// Several of them, comma-separated, as the database hands them back; at least one.
bool ParseMirrorList(std::string_view text, std::vector<Mirror>& mirrors, std::string& error);

// A release's mirrors as a maker may publish them: one to kMaxMirrors, no address twice. False with
// `error` naming the address given twice.
bool CheckMirrorSet(const std::vector<Mirror>& mirrors, std::string& error);

// 64 lowercase hex digits.
bool IsSha256Hex(std::string_view text);

}  // namespace mivora
