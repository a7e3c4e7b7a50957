#pragma once
// DNS messages as the browse uses them, and the merge of their records into
// service entries. Encoding and decoding is ldns's; only plain data leaves
// this file pair.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mdns/mdns.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kvn::mdns {

enum class rrKind { ptr, srv, txt, a, aaaa, other };

// One answer or additional record. Names are in ldns's presentation form
// (escaped, with the trailing dot), compared byte for byte.
struct dnsRecord {
  rrKind kind = rrKind::other;
  std::string name;  // owner
  uint32_t ttl = 0;
  std::string target;            // PTR and SRV
  uint16_t port = 0;             // SRV
  std::vector<std::string> txt;  // TXT strings
  std::vector<uint8_t> addr;     // A: 4 bytes, AAAA: 16 bytes
};

// The answer records followed by the additional records.
struct dnsMessage {
  std::vector<dnsRecord> records;
};

// Decodes one datagram; none when it is not a DNS message. A record whose
// data does not fit its kind is kept as `other`.
std::optional<dnsMessage> decodeMessage(const uint8_t* data, size_t size);

// A query with all header flags clear and one question for `name`, type PTR,
// class IN (0x8001 with the unicast-response bit).
struct encodeResult {
  std::vector<uint8_t> bytes;
  Error err;
};
encodeResult encodeQuestion(const std::string& name, bool unicastResponse, uint16_t id);

// The entries in progress, by DNS name. An entry may be filed under several
// names (instance and host). Holds at most `limit` names; records for new
// names beyond it are ignored.
struct entryMap {
  std::unordered_map<std::string, std::shared_ptr<ServiceEntry>> byName;
  size_t limit = 1024;
};

// The entry filed under `name`, filed new when missing; null when the map is
// full.
std::shared_ptr<ServiceEntry> ensureName(entryMap& m, const std::string& name);
// Files the entry of `name` (made when missing) under `other` as well,
// replacing whatever was filed there.
void alias(entryMap& m, const std::string& name, const std::string& other);
// Merges the records; returns the entry named by the last PTR, SRV, TXT, A or
// AAAA record, or null.
std::shared_ptr<ServiceEntry> messageToEntry(const dnsMessage& msg, entryMap& m);

// What the browse does after one message.
struct browseAction {
  std::shared_ptr<ServiceEntry> deliver;  // complete and not yet sent (now marked sent)
  std::optional<std::string> followUp;    // ask for this name again
};

// The merge state of one browse plus the limit on follow-up questions: one
// incomplete entry is asked for at most once per `followUpInterval`.
class browseState {
 public:
  explicit browseState(Clock::Duration followUpInterval) : interval_(followUpInterval) {}
  browseAction onMessage(const dnsMessage& msg, Clock::TimePoint now);
  const entryMap& entries() const { return map_; }

 private:
  entryMap map_;
  Clock::Duration interval_;
  std::map<const ServiceEntry*, Clock::TimePoint> lastAsked_;
};

}  // namespace kvn::mdns
