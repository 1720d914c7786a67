#pragma once
// The self-signed TLS certificate and its key in the web data directory, made when either file
// is missing and otherwise left as they are.
#include <string>

#include "core/error.hpp"
#include "core/logger.hpp"

namespace agent::web {

// generateCertsIfMissing: when both files exist nothing is done ("certificates found");
// otherwise a new RSA-4096 key and a certificate for this device (127.0.0.1, the host name and
// "localhost", valid for ten years) replace both files. The certificate is written with
// permissions 0664, the PKCS #8 key with 0600. Takes seconds on a small device.
Error generateCertsIfMissing(const std::string& certFile, const std::string& keyFile,
                             const Logger& log);

} // namespace agent::web
