/*
 * Builds and parses DNS wire messages with ldns for multicast DNS tests. dnsResponse turns record
 * lines in zone-file text into an authoritative response, aborting the test program on any line
 * that does not parse. readQuestion decodes a received packet into its header id, flags, section
 * counts and first question. testInstance renders the PTR, SRV, TXT, A and AAAA lines for one
 * service instance in that text form, ready to pass to dnsResponse.
 */
#include "support/mdns_fixtures.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstdlib>

namespace kvn::test {

namespace {

ldns_rr* parseRecord(const std::string& text) {
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) {
    // The failure is recorded with ldns's reason before aborting, since every caller pushes the
    // returned record straight into a packet.
    ADD_FAILURE() << "bad record " << text << ": " << ldns_get_errorstr_by_id(st);
    std::abort();
  }
  return rr;
}

}  // namespace

std::vector<uint8_t> dnsResponse(const std::vector<std::string>& answers,
                                 const std::vector<std::string>& additionals) {
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_aa(pkt, true);
  for (const auto& r : answers) ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, parseRecord(r));
  for (const auto& r : additionals) ldns_pkt_push_rr(pkt, LDNS_SECTION_ADDITIONAL, parseRecord(r));
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) std::abort();
  // The wire buffer is copied into the vector and then released with free, and the packet is freed
  // after it.
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(pkt);
  return out;
}

std::optional<dnsQuestion> readQuestion(const uint8_t* data, size_t size) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, data, size) != LDNS_STATUS_OK) return std::nullopt;
  dnsQuestion q;
  q.id = ldns_pkt_id(pkt);
  // A successful parse implies the full header is present, so bytes 2 and 3 exist and hold the
  // flags in big-endian order; for example, 0x84 and 0x00 give 0x8400.
  q.flags = static_cast<uint16_t>(data[2] << 8 | data[3]);
  q.questions = ldns_pkt_qdcount(pkt);
  q.answers = ldns_pkt_ancount(pkt);
  q.authorities = ldns_pkt_nscount(pkt);
  q.additionals = ldns_pkt_arcount(pkt);
  ldns_rr_list* qs = ldns_pkt_question(pkt);
  // A packet with no question is refused, and the packet is freed first.
  if (!qs || ldns_rr_list_rr_count(qs) == 0) {
    ldns_pkt_free(pkt);
    return std::nullopt;
  }
  ldns_rr* rr = ldns_rr_list_rr(qs, 0);
  char* name = ldns_rdf2str(ldns_rr_owner(rr));
  q.name = name;
  std::free(name);
  q.type = ldns_rr_get_type(rr);
  q.cls = ldns_rr_get_class(rr);
  ldns_pkt_free(pkt);
  return q;
}

std::string testInstance::ptr() const {
  return service + " 120 IN PTR " + instance;
}
std::string testInstance::srv() const {
  // Priority and weight are both 0. Every record here uses TTL 120 except the TXT record, which
  // uses 4500.
  return instance + " 120 IN SRV 0 0 " + std::to_string(port) + " " + host;
}
std::string testInstance::txtRecord() const {
  return instance + " 4500 IN TXT \"" + txt + "\"";
}
std::string testInstance::a() const {
  return host + " 120 IN A " + v4;
}
std::string testInstance::aaaa() const {
  return host + " 120 IN AAAA " + v6;
}

}  // namespace kvn::test
