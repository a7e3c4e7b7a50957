#pragma once
// DNS messages as the browse uses them, and the merge of their records into
// service entries. Encoding and decoding is ldns's; only plain data leaves
// this file pair.
#include <cstdint>
#include <deque>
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

// The wire form's frame: a 12-byte header, then the questions and records
// its counts promise, each name made of labels of at most 63 bytes (255 in
// all) and pointers to earlier bytes only, each record's data (and the
// names inside PTR and SRV data) within the datagram. decodeMessage drops
// anything else before the library sees it, as the library keeps memory of
// some of what it refuses, and a long scan would grow with every such
// datagram.
bool isWellFormedMessage(const uint8_t* data, size_t size);

// A query with all header flags clear and one question for `name`, type PTR,
// class IN (0x8001 with the unicast-response bit).
struct encodeResult {
  std::vector<uint8_t> bytes;
  Error err;
};
encodeResult encodeQuestion(const std::string& name, bool unicastResponse, uint16_t id);

// The entries in progress, by DNS name. An entry may be filed under several
// names (instance and host). Holds at most `limit` names; a new name beyond
// it takes the place of the incomplete entry that has waited longest, so a
// flood of names that never complete cannot crowd out a real device.
// Complete entries stay.
struct entryMap {
  std::unordered_map<std::string, std::shared_ptr<ServiceEntry>> byName;
  size_t limit = 1024;
  std::deque<std::weak_ptr<ServiceEntry>> filedOrder;  // oldest first
  // Entries dropped to make room since the owner last cleared this.
  std::vector<const ServiceEntry*> evicted;
};

// The entry filed under `name`, filed new when missing; null when the map is
// full of complete entries.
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
