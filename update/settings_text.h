// How the launcher reads the texts of its settings file (MIVORA.ini). Plain functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mivora {

// The decimal number at the start of a text, as the C library's _wtoi reads it: leading white space,
// one optional sign, then digits up to the first other character; no digits give 0. Numbers beyond
// 32 bits wrap to their low 32 bits, like the 32-bit pattern the launcher stores.
std::int32_t LeadingNumber(const std::wstring& text);

// CLIENT_VERSION: up to four numbers separated by "."; each part keeps its low 8 bits, missing parts
// are 0, parts after the fourth are ignored. "300.1.1.1" gives 44, 1, 1, 1.
std::array<std::uint8_t, 4> ParseClientVersion(const std::wstring& text);

// UID is written as signed decimal ("%ld"), so identifiers from 0x80000000 up carry a minus sign;
// this reads any such text back to the same 32 bits.
std::uint32_t ParseUid(const std::wstring& text);

// The four identifier bytes, most significant first.
std::array<std::uint8_t, 4> UidBytes(std::uint32_t uid);

// SECRET, the installation's secret from its register reply, as 32 lowercase hex digits. Absent
// (empty text): this installation never asked for one, so it registers anew once to get it. All zero:
// it asked, and the server had none to give; it does not ask again. Anything else is unreadable, and
// taken as absent. Kept in plain text beside UID on purpose: it speaks only for this one installation.
enum class SecretState { Absent, NoneGiven, Read };

struct SecretSetting {
    SecretState state = SecretState::Absent;
    std::array<std::uint8_t, 16> secret{};  // when Read
};

SecretSetting ParseSecret(const std::wstring& text);
std::wstring FormatSecret(const std::array<std::uint8_t, 16>& secret);

// CERT_SERIAL, the highest release-key certificate serial accepted so far: digits only, at most ten
// of them, within 32 bits. Absent (empty text): no certificate was accepted yet, the floor is 0.
// Anything else (signed, spaced, too long, too large) is unreadable: the launcher then takes no
// certificate at all, since a floor read as none would readmit revoked keys, and a C library reader
// would take "-1" for the largest serial. A folder a root signed itself still upgrades.
enum class CertSerialState { Absent, Read, Unreadable };

struct CertSerialSetting {
    CertSerialState state = CertSerialState::Absent;
    std::uint32_t serial = 0;  // when Read

    bool operator==(const CertSerialSetting& other) const { return state == other.state && serial == other.serial; }
};

CertSerialSetting ParseCertSerial(const std::wstring& text);

// LAST_OUTCOME_MIRROR, the FTP mirror the recorded attempt used, as the launcher writes it: a dotted
// IPv4 address, four numbers of 0 to 255 and nothing else. Anything else (the "0" of a cleared
// record, a hand-edited text) names no mirror: 0. The answer is in host order (192.0.2.10 is
// 0xC000020A).
std::uint32_t ParseMirrorAddress(const std::wstring& text);

}  // namespace mivora
