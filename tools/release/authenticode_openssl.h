// The Authenticode check's crypto with OpenSSL (wire/authenticode.h): what the launcher does with
// CryptoAPI, for the release tool, and for the tests and the fuzz target that check our reading of
// what osslsigncode signs.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "wire/authenticode.h"

namespace mivora {

class OpenSslAuthenticode final : public AuthenticodeBackEnd {
public:
    std::unique_ptr<Sha256Hasher> StartSha256() override;
    // Failed for a key OpenSSL cannot read or that is not RSA.
    SignatureResult VerifyRsaSha256(const std::vector<uint8_t>& spki, std::string_view message,
                                    std::string_view signature) override;
};

}  // namespace mivora
