#pragma once
#include <string>

namespace kvn::test {

struct PemPair {
  std::string certPem;
  std::string keyPem;
};

// A fresh self-signed certificate (P-256, valid one day) for `ip`, with the
// address as CN and as IP subject-alternative name.
PemPair makeSelfSignedCert(const std::string& ip = "127.0.0.1");

}  // namespace kvn::test
