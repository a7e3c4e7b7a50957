#pragma once
// DNS messages built and read with ldns, for the mDNS tests and the test
// responder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvn::test {

// A response (QR and AA set, id 0) with the records given in presentation
// form, e.g. "a.local. 120 IN A 10.0.0.1". Aborts the test on a bad record.
std::vector<uint8_t> dnsResponse(const std::vector<std::string>& answers,
                                 const std::vector<std::string>& additionals = {});

struct dnsQuestion {
  uint16_t id = 0;
  uint16_t flags = 0;  // the header's second 16 bits
  std::string name;    // presentation form with the trailing dot
  uint16_t type = 0;
  uint16_t cls = 0;  // with the unicast-response bit
  size_t questions = 0, answers = 0, authorities = 0, additionals = 0;
};
// The first question of a query; none when it does not decode or has none.
std::optional<dnsQuestion> readQuestion(const uint8_t* data, size_t size);

// The records of the service instance the responders publish.
struct testInstance {
  std::string instance = "Zephnode-0123456789ab._kvn-zne._tcp.local.";
  std::string host = "zephnode-0123456789ab.local.";
  std::string service = "_kvn._tcp.local.";
  std::string txt = "http_URL=http://zephnode-0123456789ab.local";
  int port = 8080;
  std::string v4 = "127.0.0.1";
  std::string v6 = "::1";

  std::string ptr() const;
  std::string srv() const;
  std::string txtRecord() const;
  std::string a() const;
  std::string aaaa() const;
};

}  // namespace kvn::test
