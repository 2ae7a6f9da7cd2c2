// One row of the PostgreSQL `releases` table, read from libpq's text form and checked.
//
// The server's own schema admits only rows it can serve, but a table made by hand (or by an older
// schema) can hold anything its types allow: an IPv6 address, a negative percentage, a version beyond
// 65535. Such a row is refused with the column named, and the caller skips it and serves the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/release.h"

namespace mivora {

// The columns in the order they are selected (a release's reply fields, then its fallback's, then its
// ramp's: all NULL but published_at for a release without one; then the release's mirrors and folder,
// then the fallback's: NULL where none were published).
constexpr std::array<const char*, 36> kReleaseColumns = {"product",
                                                         "upgrade_version",
                                                         "example_version",
                                                         "update_mode",
                                                         "ftp_address",
                                                         "ftp_port",
                                                         "rollout_percent",
                                                         "testers",
                                                         "fallback_upgrade_version",
                                                         "fallback_example_version",
                                                         "fallback_update_mode",
                                                         "fallback_ftp_address",
                                                         "fallback_ftp_port",
                                                         "published_at",
                                                         "ramp_steps",
                                                         "ramp_step_seconds",
                                                         "halt_above_basis_points",
                                                         "halt_min_reports",
                                                         "halted_step",
                                                         "halt_reason",
                                                         "resumed_at",
                                                         "resumed_step",
                                                         "halt_network_cap",
                                                         "halt_min_networks",
                                                         "mirrors",
                                                         "manifest_sha256",
                                                         "signature_sha256",
                                                         "certificate_sha256",
                                                         "deltas_sha256",
                                                         "deltas_signature_sha256",
                                                         "fallback_mirrors",
                                                         "fallback_manifest_sha256",
                                                         "fallback_signature_sha256",
                                                         "fallback_certificate_sha256",
                                                         "fallback_deltas_sha256",
                                                         "fallback_deltas_signature_sha256"};

// host() of the address columns (dotted IPv4, no mask), the mirrors as "A.B.C.D:PORT=WEIGHT,..." in
// their published order, the testers as a bigint[] ("{1042,7}"), the
// ramp's steps as a smallint[] ("{1,5,100}"), the times as unix seconds, the halt's reason as text, the
// rest as whole numbers; nullptr for NULL.
using ReleaseRowText = std::array<const char*, kReleaseColumns.size()>;

// False with `error` naming the product (when it could be read) and the column.
bool ReadReleaseRow(const ReleaseRowText& row, std::uint8_t& product, Release& release, std::string& error);

// The testers column: PostgreSQL's text form of a bigint[], each element from 1 to 4294967295; the
// result is sorted and without duplicates. Linear in the text's length (a release may name hundreds of
// thousands of testers, and the table is read again every 30 s). False on anything else.
bool ParseIdentifierArray(std::string_view text, std::vector<std::uint32_t>& identifiers);

}  // namespace mivora
