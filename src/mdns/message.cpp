/*
 * Turns received datagrams into plain records, folds them into service entries, and builds the PTR
 * question the browse sends. A datagram must first pass a frame check that walks every name and
 * every record bound. Then ldns parses it, and each answer and additional record becomes a
 * dnsRecord; a record whose owner or data does not fit its kind stays `other` and carries only its
 * TTL. messageToEntry merges the records in order into an entryMap, which files an entry under its
 * instance name and its host name and evicts the incomplete entry that has waited longest when
 * full. browseState::onMessage then hands over a newly complete entry once, or asks again for an
 * incomplete one at most once per interval.
 */
#include "mdns/message.h"

#include <ldns/ldns.h>

#include <cstdlib>

namespace kvn::mdns {

namespace {

// Frees packets from ldns_wire2pkt and ldns_pkt_query_new on every return path once they are owned
// by pktPtr.
struct pktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using pktPtr = std::unique_ptr<ldns_pkt, pktFree>;

// A name in presentation form; none when it is not a name or longer than a
// DNS name may be (ldns bounds it too; this keeps the rule local).
std::optional<std::string> nameText(const ldns_rdf* rdf) {
  // A field of another rdf type yields none, so the caller rejects the whole record.
  if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  if (ldns_rdf_size(rdf) > LDNS_MAX_DOMAINLEN) return std::nullopt;
  // ldns_rdf2str returns a malloc'd C string; it is copied out and then freed.
  char* s = ldns_rdf2str(rdf);
  if (!s) return std::nullopt;
  std::string out(s);
  std::free(s);
  return out;
}

// Needs exactly one field of the expected type and byte size: 4 for A, 16 for AAAA. A mismatch
// leaves r.addr untouched and the record stays `other`.
bool readAddr(const ldns_rr* rr, ldns_rdf_type type, size_t size, dnsRecord& r) {
  if (ldns_rr_rd_count(rr) != 1) return false;
  const ldns_rdf* f = ldns_rr_rdf(rr, 0);
  if (ldns_rdf_get_type(f) != type || ldns_rdf_size(f) != size) return false;
  const uint8_t* d = ldns_rdf_data(f);
  r.addr.assign(d, d + size);
  return true;
}

// ldns keeps each TXT string with its length byte in front, so a field of n bytes must have d[0] +
// 1 == n; "ab" is stored as {2, 'a', 'b'}. A TXT with no fields succeeds with an empty list.
// Strings appended before a failing field stay in r.txt, but the kind stays `other`, so the merge
// ignores them.
bool readTxt(const ldns_rr* rr, dnsRecord& r) {
  for (size_t i = 0; i < ldns_rr_rd_count(rr); i++) {
    const ldns_rdf* f = ldns_rr_rdf(rr, i);
    size_t n = ldns_rdf_size(f);
    if (ldns_rdf_get_type(f) != LDNS_RDF_TYPE_STR || n < 1) return false;
    const uint8_t* d = ldns_rdf_data(f);
    if (size_t(d[0]) + 1 != n) return false;
    r.txt.emplace_back(reinterpret_cast<const char*>(d) + 1, d[0]);
  }
  return true;
}

// SRV data is priority, weight, port, target. Only the port (field 2) and the target (field 3) are
// read.
bool readSrv(const ldns_rr* rr, dnsRecord& r) {
  if (ldns_rr_rd_count(rr) != 4) return false;
  const ldns_rdf* port = ldns_rr_rdf(rr, 2);
  if (ldns_rdf_get_type(port) != LDNS_RDF_TYPE_INT16 || ldns_rdf_size(port) != 2) return false;
  auto target = nameText(ldns_rr_rdf(rr, 3));
  if (!target) return false;
  // ldns_rdf2native_int16 converts from network byte order.
  r.port = ldns_rdf2native_int16(port);
  r.target = *target;
  return true;
}

bool readPtr(const ldns_rr* rr, dnsRecord& r) {
  if (ldns_rr_rd_count(rr) != 1) return false;
  auto target = nameText(ldns_rr_rdf(rr, 0));
  if (!target) return false;
  r.target = *target;
  return true;
}

dnsRecord readRecord(const ldns_rr* rr) {
  dnsRecord r;
  // The TTL is read before the owner check, so even a record whose owner is no name still carries
  // it.
  r.ttl = ldns_rr_ttl(rr);
  auto owner = nameText(ldns_rr_owner(rr));
  if (!owner) return r;  // kind other: carries only its TTL
  r.name = *owner;
  bool ok = false;
  rrKind kind = rrKind::other;
  switch (ldns_rr_get_type(rr)) {
    case LDNS_RR_TYPE_PTR:
      kind = rrKind::ptr;
      ok = readPtr(rr, r);
      break;
    case LDNS_RR_TYPE_SRV:
      kind = rrKind::srv;
      ok = readSrv(rr, r);
      break;
    case LDNS_RR_TYPE_TXT:
      kind = rrKind::txt;
      ok = readTxt(rr, r);
      break;
    case LDNS_RR_TYPE_A:
      kind = rrKind::a;
      ok = readAddr(rr, LDNS_RDF_TYPE_A, 4, r);
      break;
    case LDNS_RR_TYPE_AAAA:
      kind = rrKind::aaaa;
      ok = readAddr(rr, LDNS_RDF_TYPE_AAAA, 16, r);
      break;
    default:
      break;
  }
  // The kind is set only when the data was read. An A record with 16 bytes of data therefore stays
  // `other`.
  if (ok) r.kind = kind;
  return r;
}

// A missing section adds nothing. Records keep their order, and decodeMessage reads the answers
// before the additionals.
void readSection(const ldns_rr_list* list, dnsMessage& msg) {
  if (!list) return;
  for (size_t i = 0; i < ldns_rr_list_rr_count(list); i++) {
    msg.records.push_back(readRecord(ldns_rr_list_rr(list, i)));
  }
}

}  // namespace

namespace {

// The counts sit at offsets 4 (questions), 6, 8 and 10 (answer, authority and additional records).
constexpr size_t headerBytes = 12;
constexpr size_t maxNameBytes = 255;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Walks the name at pos, following pointers; the end of its bytes at pos
// (after the zero label or the first pointer), or none. Each pointer must
// lead before where the walk has been so far, so the walk ends.
std::optional<size_t> skipName(const uint8_t* data, size_t size, size_t pos, size_t limit) {
  // `end` holds where the name's own bytes stop once the first pointer is met. `total` starts at 1
  // for the closing zero byte. `lowest` is the smallest offset visited so far.
  std::optional<size_t> end;
  size_t total = 1, at = pos, lowest = pos;
  for (;;) {
    if (at >= limit) return std::nullopt;
    const uint8_t len = data[at];
    // The top bits 11 mark a compression pointer with a 14-bit offset; the bytes 0xc0 0x0c point
    // to offset 12, the first byte after the header.
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= limit) return std::nullopt;
      const size_t target = (len & 0x3f) << 8 | data[at + 1];
      // Offsets must strictly fall at each jump, which bounds the walk. The header holds no names.
      if (target >= lowest || target < headerBytes) return std::nullopt;
      if (!end) end = at + 2;
      at = lowest = target;
      limit = size;  // earlier bytes lie outside the record data
      continue;
    }
    // The label prefixes 01 and 10 are rejected.
    if (len & 0xc0) return std::nullopt;  // no other label kinds
    // After a pointer, the name's bytes at pos ended just past that pointer; otherwise they end
    // past this zero byte.
    if (len == 0) return end ? *end : at + 1;
    // `total` counts each length byte plus its label: "a.local." gives 1 + (1+1) + (1+5) = 9
    // bytes.
    total += len + 1;
    if (len > 63 || total > maxNameBytes || at + 1 + len > limit) return std::nullopt;
    at += 1 + len;
  }
}

// Only PTR (12) and SRV (33) data holds a name that the decoder reads. Other types pass here,
// since the caller already bounds their data.
bool recordDataWellFormed(const uint8_t* data, size_t size, uint16_t type, size_t at, size_t end) {
  constexpr uint16_t ptrType = 12, srvType = 33;
  if (type == srvType) {
    // SRV needs 6 bytes of priority, weight and port, plus at least one byte of name.
    if (end - at < 7) return false;
    at += 6;
  } else if (type != ptrType) {
    return true;
  }
  auto nameEnd = skipName(data, size, at, end);
  // The name must end exactly at the record's end: neither short of it nor past it.
  return nameEnd && *nameEnd == end;
}

}  // namespace

bool isWellFormedMessage(const uint8_t* data, size_t size) {
  if (!data || size < headerBytes) return false;
  const size_t questions = be16(data + 4);
  // Authority records are walked as well, though decodeMessage reads none of them. Bytes after the
  // last counted record are accepted.
  const size_t records = size_t(be16(data + 6)) + be16(data + 8) + be16(data + 10);
  size_t at = headerBytes;
  for (size_t i = 0; i < questions; ++i) {
    auto e = skipName(data, size, at, size);
    // A question is a name followed by a 2-byte type and a 2-byte class.
    if (!e || *e + 4 > size) return false;
    at = *e + 4;
  }
  for (size_t i = 0; i < records; ++i) {
    auto e = skipName(data, size, at, size);
    // After the owner name come the type, the class, a 4-byte TTL and a 2-byte data length: 10
    // bytes.
    if (!e || *e + 10 > size) return false;
    const uint16_t type = be16(data + *e);
    // When the name ends at 40, the type is at 40, the length at 48, and the data starts at 50.
    const size_t dataAt = *e + 10, dataEnd = dataAt + be16(data + *e + 8);
    if (dataEnd > size || !recordDataWellFormed(data, size, type, dataAt, dataEnd)) return false;
    at = dataEnd;
  }
  return true;
}

std::optional<dnsMessage> decodeMessage(const uint8_t* data, size_t size) {
  if (!isWellFormedMessage(data, size)) return std::nullopt;
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, data, size) != LDNS_STATUS_OK) {
    // ldns may have left a partly built packet in raw on failure.
    if (raw) ldns_pkt_free(raw);
    return std::nullopt;
  }
  pktPtr pkt(raw);
  dnsMessage msg;
  // The authority section is not read.
  readSection(ldns_pkt_answer(pkt.get()), msg);
  readSection(ldns_pkt_additional(pkt.get()), msg);
  return msg;
}

encodeResult encodeQuestion(const std::string& name, bool unicastResponse, uint16_t id) {
  ldns_rdf* qname = nullptr;
  ldns_status st = ldns_str2rdf_dname(&qname, name.c_str());
  if (st != LDNS_STATUS_OK) return {{}, Error(ldns_get_errorstr_by_id(st))};
  // 0x8001 is class IN with the top (unicast-response) bit set.
  auto cls = static_cast<ldns_rr_class>(unicastResponse ? 0x8001 : LDNS_RR_CLASS_IN);
  pktPtr pkt(ldns_pkt_query_new(qname, LDNS_RR_TYPE_PTR, cls, 0));  // takes qname
  if (!pkt) return {{}, Error("cannot build the query message")};
  ldns_pkt_set_id(pkt.get(), id);
  // Cleared explicitly, so the header flags stay all clear whatever ldns_pkt_query_new set.
  ldns_pkt_set_rd(pkt.get(), false);
  // One question and no records: there is nothing that could be compressed.
  uint8_t* wire = nullptr;
  size_t size = 0;
  st = ldns_pkt2wire(&wire, pkt.get(), &size);
  if (st != LDNS_STATUS_OK) {
    // ldns_pkt2wire allocates the buffer, so it is freed on both paths.
    std::free(wire);
    return {{}, Error(ldns_get_errorstr_by_id(st))};
  }
  encodeResult out{std::vector<uint8_t>(wire, wire + size), {}};
  std::free(wire);
  return out;
}

namespace {

// Unfiles the incomplete entry that has waited longest, other than keep;
// false when there is none.
bool evictOldestIncomplete(entryMap& m, const ServiceEntry* keep = nullptr) {
  // The count is fixed at the start, so each entry is looked at once, including `keep`, which is
  // pushed back to the end.
  for (size_t left = m.filedOrder.size(); left > 0; --left) {
    std::shared_ptr<ServiceEntry> e = m.filedOrder.front().lock();
    m.filedOrder.pop_front();
    // Complete entries leave the order list here for good, so they are never evicted and stay in
    // byName.
    if (!e || e->complete()) continue;  // gone, or kept for good
    if (e.get() == keep) {
      m.filedOrder.push_back(e);
      continue;
    }
    // Removes every name the entry is filed under (instance and host), which may free more than
    // one slot.
    size_t names = std::erase_if(m.byName, [&](const auto& kv) { return kv.second == e; });
    if (names == 0) continue;  // every name of it was taken over by an alias
    // Reported so that browseState can drop the follow-up time of this entry.
    m.evicted.push_back(e.get());
    return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<ServiceEntry> ensureName(entryMap& m, const std::string& name) {
  auto it = m.byName.find(name);
  if (it != m.byName.end()) return it->second;
  // At the limit, one incomplete entry must be evicted first; if all are complete, the name is not
  // filed and null is returned.
  if (m.byName.size() >= m.limit && !evictOldestIncomplete(m)) return nullptr;
  auto e = std::make_shared<ServiceEntry>();
  e->Name = name;
  m.byName.emplace(name, e);
  // Expired links from entries that were unfiled by aliasing are swept only once the list exceeds
  // twice the limit (2049 links when the limit is 1024).
  m.filedOrder.push_back(e);
  // Entries that lost their names to aliases leave expired links behind.
  if (m.filedOrder.size() > 2 * m.limit)
    std::erase_if(m.filedOrder, [](const auto& w) { return w.expired(); });
  return e;
}

void alias(entryMap& m, const std::string& name, const std::string& other) {
  // Both names must lead to the same entry, so the entry of `name` is made first.
  auto e = ensureName(m, name);
  if (!e) return;
  auto it = m.byName.find(other);
  // An existing name is repointed. The entry it held loses only this name and stays in the order
  // list.
  if (it != m.byName.end()) {
    it->second = e;
  } else if (m.byName.size() < m.limit || evictOldestIncomplete(m, e.get())) {
    // Reached only with room below the limit, or once an incomplete entry other than `e` was
    // evicted. Otherwise `other` stays unfiled.
    m.byName.emplace(other, e);
  }
}

namespace {

// Merges one record. Returns false when the record was ignored because its
// entry is complete (it then passes no TTL on).
bool mergeRecord(const dnsRecord& r, entryMap& m, std::shared_ptr<ServiceEntry>& current) {
  // Such records change nothing but count as applied, so their TTL still reaches the current
  // entry.
  if (r.kind == rrKind::other) return true;
  if (r.kind == rrKind::ptr) {
    // A PTR only selects (and files) the instance it points to; its owner, the service type, is
    // not filed.
    current = ensureName(m, r.target);
    return true;
  }
  // Files the instance under its SRV host as well, so later A or AAAA records owned by the host
  // land on it: SRV "dev._kvn._tcp.local." → "dev.local." sets byName["dev.local."] to the
  // instance.
  if (r.kind == rrKind::srv && r.target != r.name) alias(m, r.name, r.target);
  current = ensureName(m, r.name);
  // Null when the map is full of complete entries; the record is then dropped.
  if (!current) return true;
  if (current->complete()) return false;
  ServiceEntry& e = *current;
  switch (r.kind) {
    case rrKind::srv:
      e.Host = r.target;
      e.Port = r.port;
      break;
    case rrKind::txt: {
      std::string info;
      // "a=1" and "b=2" become "a=1|b=2".
      for (size_t i = 0; i < r.txt.size(); i++) info += (i ? "|" : "") + r.txt[i];
      e.Info = info;
      e.InfoFields = r.txt;
      e.hasTXT = true;
      break;
    }
    case rrKind::aaaa:
      // A and AAAA both overwrite Addr, so it holds whichever came last, while AddrV4 and AddrV6
      // each keep their own. readAddr ensured the 16 or 4 bytes these copies need.
      e.Addr = r.addr;
      e.AddrV6.emplace();
      std::copy(r.addr.begin(), r.addr.end(), e.AddrV6->begin());
      break;
    case rrKind::a:
      e.Addr = r.addr;
      e.AddrV4.emplace();
      std::copy(r.addr.begin(), r.addr.end(), e.AddrV4->begin());
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

std::shared_ptr<ServiceEntry> messageToEntry(const dnsMessage& msg, entryMap& m) {
  std::shared_ptr<ServiceEntry> current;
  for (const dnsRecord& r : msg.records) {
    bool applied = mergeRecord(r, m, current);
    // Each applied record overwrites the TTL of the entry selected so far, so the last such record
    // in the message decides it.
    if (applied && current) current->TTL = r.ttl;
  }
  return current;
}

browseAction browseState::onMessage(const dnsMessage& msg, Clock::TimePoint now) {
  browseAction out;
  auto e = messageToEntry(msg, map_);
  // Drops the timings of entries no longer filed, so lastAsked_ does not keep growing with evicted
  // ones.
  for (const ServiceEntry* gone : map_.evicted) lastAsked_.erase(gone);
  map_.evicted.clear();
  // Nothing in the message named an entry the map could hold.
  if (!e) return out;
  if (e->complete()) {
    // `sent` keeps delivery to one time per entry, although later messages keep naming it.
    if (!e->sent) {
      e->sent = true;
      out.deliver = e;
    }
    return out;
  }
  // On first sight a follow-up goes out at once. Later ones need the interval: with 1 s, after
  // asking at 0 s, a message at 0.4 s asks nothing and one at 1.2 s asks and records 1.2 s.
  auto [it, fresh] = lastAsked_.try_emplace(e.get(), now);
  if (!fresh) {
    if (now - it->second < interval_) return out;
    it->second = now;
  }
  // Asks under the name the entry was first filed under.
  out.followUp = e->Name;
  return out;
}

}  // namespace kvn::mdns
