/*
 * Tests for the mDNS side: decoding DNS wire messages, merging their records into service entries,
 * encoding the browse question, checking a datagram's framing, and trimming names.
 * `browseState::onMessage` feeds each decoded message into its `entryMap` and answers with an
 * action: an entry to deliver, a name to ask about next, or neither. `messageToEntry` and
 * `ensureName` act on an `entryMap` directly, so some tests check the map's names, limit and
 * eviction without a `browseState`. Messages are built from record texts by the `dnsResponse`
 * fixture and decoded here.
 */
#include <gtest/gtest.h>

#include "mdns/message.h"
#include "support/mdns_fixtures.h"

namespace kvn::mdns {
namespace {

using test::dnsResponse;
using test::testInstance;
using namespace std::chrono_literals;

// Decodes wire bytes, failing the test if they do not decode, but returns an empty message so the
// test can go on to its own checks.
dnsMessage decode(const std::vector<uint8_t>& wire) {
  auto m = decodeMessage(wire.data(), wire.size());
  EXPECT_TRUE(m.has_value());
  return m.value_or(dnsMessage{});
}

dnsMessage msg(const std::vector<std::string>& answers,
               const std::vector<std::string>& additionals = {}) {
  return decode(dnsResponse(answers, additionals));
}

// A fixed start an hour past the clock's epoch; every test times its messages as offsets from it.
const Clock::TimePoint t0{std::chrono::hours(1)};

// One message carrying the PTR with SRV, TXT, A and AAAA in its additionals is enough to deliver
// the entry at once, with no follow-up.
TEST(BrowseMerge, AllRecordsInOneMessageDeliverOnce) {
  testInstance in;
  browseState st(1s);
  auto m = msg({in.ptr()}, {in.srv(), in.txtRecord(), in.a(), in.aaaa()});
  browseAction act = st.onMessage(m, t0);
  ASSERT_TRUE(act.deliver);
  EXPECT_FALSE(act.followUp);
  const ServiceEntry& e = *act.deliver;
  EXPECT_EQ(e.Name, in.instance);
  EXPECT_EQ(e.Host, in.host);
  EXPECT_EQ(e.Port, 8080);
  EXPECT_EQ(e.Info, in.txt);
  EXPECT_EQ(e.InfoFields, std::vector<std::string>{in.txt});
  EXPECT_EQ(e.AddrV4, (AddrV4Bytes{127, 0, 0, 1}));
  // Complete once the A record is in, so the AAAA after it is ignored.
  EXPECT_FALSE(e.AddrV6);
  EXPECT_EQ(addrText(e.Addr), "127.0.0.1");
  EXPECT_TRUE(e.sent);

  // Repeats deliver nothing and ask nothing.
  for (int i = 0; i < 3; i++) {
    act = st.onMessage(m, t0 + i * 2s);
    EXPECT_FALSE(act.deliver);
    EXPECT_FALSE(act.followUp);
  }
}

// With a 1s interval, asks at t0, stays quiet at +10ms and +999ms, asks again at exactly +1s, then
// stays quiet at +1500ms, only 500ms after that second ask.
TEST(BrowseMerge, PtrAloneAsksForTheInstanceAtMostOncePerInterval) {
  testInstance in;
  browseState st(1s);
  auto ptrOnly = msg({in.ptr()});
  browseAction act = st.onMessage(ptrOnly, t0);
  EXPECT_FALSE(act.deliver);
  EXPECT_EQ(act.followUp, in.instance);

  EXPECT_FALSE(st.onMessage(ptrOnly, t0 + 10ms).followUp);
  EXPECT_FALSE(st.onMessage(ptrOnly, t0 + 999ms).followUp);
  EXPECT_EQ(st.onMessage(ptrOnly, t0 + 1s).followUp, in.instance);
  EXPECT_FALSE(st.onMessage(ptrOnly, t0 + 1500ms).followUp);

  // The reply to the follow-up completes it.
  act = st.onMessage(msg({in.srv(), in.txtRecord(), in.a()}), t0 + 1600ms);
  ASSERT_TRUE(act.deliver);
  EXPECT_EQ(act.deliver->Name, in.instance);
  EXPECT_EQ(addrText(act.deliver->Addr), "127.0.0.1");
}

// Each case lacks one part an entry needs. Messages 1s apart match the interval, so every one of
// them brings a follow-up and none delivers.
TEST(BrowseMerge, IncompleteInstancesAreNeverDelivered) {
  testInstance in;
  testInstance noPort = in;
  noPort.port = 0;
  struct Case {
    const char* what;
    std::vector<std::string> records;
  } cases[] = {
      {"no TXT", {in.ptr(), in.srv(), in.a(), in.aaaa()}},
      {"port 0", {in.ptr(), noPort.srv(), in.txtRecord(), in.a()}},
      {"no address", {in.ptr(), in.srv(), in.txtRecord()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    browseState st(1s);
    auto m = msg(c.records);
    for (int i = 0; i < 3; i++) {
      browseAction act = st.onMessage(m, t0 + i * 1s);
      EXPECT_FALSE(act.deliver);
      EXPECT_EQ(act.followUp, in.instance);  // each message ends on the instance
    }
  }
}

// An A record for the SRV target's host fills the instance, because the host name maps to the same
// shared entry as the instance.
TEST(BrowseMerge, SrvTargetAddressLandsInTheInstance) {
  testInstance in;
  entryMap m;
  auto e = messageToEntry(msg({in.srv(), in.a()}), m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, in.instance);
  EXPECT_EQ(e->Host, in.host);
  EXPECT_EQ(e->AddrV4, (AddrV4Bytes{127, 0, 0, 1}));
  // Both names must point at one entry object, not at two copies.
  EXPECT_EQ(m.byName.at(in.host), m.byName.at(in.instance));

  // An address for the host in a later message too.
  entryMap m2;
  // The SRV alone leaves the entry incomplete; the AAAA in the second message reaches the instance
  // through the host name.
  messageToEntry(msg({in.srv()}), m2);
  e = messageToEntry(msg({in.aaaa()}), m2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, in.instance);
  EXPECT_EQ(addrText(e->Addr), "::1");
}

// Both instances complete within one message, but only the one named last is delivered; the first
// stays complete and unsent.
TEST(BrowseMerge, TwoInstancesInOneMessageDeliverTheLastNamedFirst) {
  testInstance one, two;
  two.instance = "Zephnode-aaaaaaaaaaaa._kvn-zne._tcp.local.";
  two.host = "zephnode-aaaaaaaaaaaa.local.";
  two.v4 = "127.0.0.2";
  browseState st(1s);
  auto both = msg({one.srv(), one.txtRecord(), one.a(), two.srv(), two.txtRecord(), two.a()});
  browseAction act = st.onMessage(both, t0);
  ASSERT_TRUE(act.deliver);
  EXPECT_EQ(act.deliver->Name, two.instance);
  EXPECT_EQ(addrText(act.deliver->Addr), "127.0.0.2");
  ASSERT_TRUE(st.entries().byName.at(one.instance)->complete());
  EXPECT_FALSE(st.entries().byName.at(one.instance)->sent);

  // A later message that ends on the first delivers it.
  act = st.onMessage(msg({one.ptr()}), t0 + 1ms);
  ASSERT_TRUE(act.deliver);
  EXPECT_EQ(act.deliver->Name, one.instance);
  EXPECT_FALSE(st.onMessage(both, t0 + 2ms).deliver);
}

// The entry's TTL is taken from the last record that counts for it, or from a record of another
// kind that names it.
TEST(BrowseMerge, TtlRule) {
  testInstance in;
  auto rec = [](std::string r, int ttl) {
    // Swap the TTL in "name TTL IN ...".
    size_t a = r.find(' '), b = r.find(' ', a + 1);
    // Rebuilds the text around its second field. For example, "x 120 IN PTR y" with TTL 10 gives
    // "x 10 IN PTR y".
    return r.substr(0, a + 1) + std::to_string(ttl) + r.substr(b);
  };
  std::string other = in.instance + " 77 IN HINFO \"cpu\" \"os\"";
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> messages;
    uint32_t ttl;
  } cases[] = {
      {"last record", {{rec(in.ptr(), 10), rec(in.srv(), 20), rec(in.txtRecord(), 30)}}, 30},
      {"other kind passes its TTL on", {{rec(in.srv(), 20), other}}, 77},
      {"ignored record on a complete entry passes nothing",
       {{in.ptr(), in.srv(), in.txtRecord(), rec(in.a(), 40)}, {rec(in.txtRecord(), 5)}},
       40},
      {"PTR still names a complete entry",
       {{in.ptr(), in.srv(), in.txtRecord(), rec(in.a(), 40)}, {rec(in.ptr(), 9)}},
       9},
      {"other kind after an ignored record",
       {{in.ptr(), in.srv(), in.txtRecord(), rec(in.a(), 40)}, {rec(in.txtRecord(), 5), other}},
       77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    entryMap m;
    std::shared_ptr<ServiceEntry> e;
    for (const auto& records : c.messages) e = messageToEntry(msg(records), m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->TTL.load(), c.ttl);
  }
}

// Once complete, an entry keeps its port, TXT and address even when later records differ.
TEST(BrowseMerge, CompleteEntriesAreFrozenAndNamesAreCaseSensitive) {
  testInstance in;
  entryMap m;
  auto e = messageToEntry(msg({in.srv(), in.txtRecord(), in.a()}), m);
  ASSERT_TRUE(e && e->complete());
  testInstance later = in;
  later.port = 9;
  later.txt = "changed";
  later.v4 = "127.0.0.9";
  messageToEntry(msg({later.srv(), later.txtRecord(), later.a()}), m);
  EXPECT_EQ(e->Port, 8080);
  EXPECT_EQ(e->Info, in.txt);
  EXPECT_EQ(addrText(e->Addr), "127.0.0.1");

  // Only the case of the name differs, yet the TXT starts a new entry instead of reaching the
  // existing one.
  testInstance upper = in;
  upper.instance = "ZEPHNODE-0123456789AB._kvn-zne._tcp.local.";
  auto e2 = messageToEntry(msg({upper.txtRecord()}), m);
  ASSERT_TRUE(e2);
  EXPECT_NE(e2, e);
}

// Fills the map past its limit with names that never complete, after one device is already
// complete.
TEST(BrowseMerge, AFloodOfIncompleteNamesCannotHideARealDevice) {
  testInstance early, late;
  late.instance = "Zephnode-aaaaaaaaaaaa._kvn-zne._tcp.local.";
  late.host = "zephnode-aaaaaaaaaaaa.local.";
  browseState st(1s);
  ASSERT_TRUE(st.onMessage(msg({early.srv(), early.txtRecord(), early.a()}), t0).deliver);
  std::vector<std::string> ptrs;
  for (int i = 0; i < 3000; i++)
    ptrs.push_back("_kvn._tcp.local. 120 IN PTR i" + std::to_string(i) + "._kvn._tcp.local.");
  // The newest names take the places of those that have waited longest.
  EXPECT_EQ(st.onMessage(decode(dnsResponse(ptrs)), t0).followUp, "i2999._kvn._tcp.local.");
  // 1024 names remain: the early device's instance and host, plus the 1022 newest flood names,
  // i1978 through i2999.
  EXPECT_EQ(st.entries().byName.size(), 1024u);
  EXPECT_FALSE(st.entries().byName.contains("i1977._kvn._tcp.local."));
  EXPECT_TRUE(st.entries().byName.contains("i1978._kvn._tcp.local."));
  EXPECT_TRUE(st.entries().byName.at(early.instance)->complete());
  // A device that answers during the flood is still found, host and all.
  browseAction act = st.onMessage(msg({late.ptr()}, {late.srv(), late.txtRecord(), late.a()}), t0);
  ASSERT_TRUE(act.deliver);
  EXPECT_EQ(act.deliver->Name, late.instance);
  EXPECT_EQ(addrText(act.deliver->Addr), "127.0.0.1");
  // An evicted name asked for again starts afresh, with a follow-up at once.
  EXPECT_EQ(st.onMessage(msg({ptrs[5]}), t0).followUp, "i5._kvn._tcp.local.");
}

// Two names, both belonging to one complete entry, fill a map whose limit is 2. A new name is then
// refused instead of evicting either of them.
TEST(BrowseMerge, AMapOfCompleteEntriesTakesNoNewName) {
  testInstance one;
  entryMap m;
  m.limit = 2;  // the instance and its host
  ASSERT_TRUE(messageToEntry(msg({one.srv(), one.txtRecord(), one.a()}), m)->complete());
  EXPECT_FALSE(ensureName(m, "other._kvn._tcp.local."));
  EXPECT_EQ(m.byName.size(), 2u);
  EXPECT_TRUE(m.evicted.empty());
}

// Checks the encoded question field by field, with both settings of the unicast flag.
TEST(Question, IsExactlyOnePtrQuestionWithFlagsClear) {
  for (bool unicast : {false, true}) {
    encodeResult r = encodeQuestion("_kvn._tcp.local.", unicast, 0xbeef);
    ASSERT_FALSE(r.err) << r.err.text();
    auto q = test::readQuestion(r.bytes.data(), r.bytes.size());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 0xbeef);
    EXPECT_EQ(q->flags, 0);  // QR, opcode, AA, TC, RD, RA, rcode all clear
    EXPECT_EQ(q->name, "_kvn._tcp.local.");
    EXPECT_EQ(q->type, 12);
    // Unicast sets the top bit of the class over IN (1), giving 0x8001.
    EXPECT_EQ(q->cls, unicast ? 0x8001 : 1);
    EXPECT_EQ(q->questions, 1u);
    EXPECT_EQ(q->answers + q->authorities + q->additionals, 0u);
  }
  // A 64-byte label is over the 63-byte limit on a DNS label, so encoding fails.
  EXPECT_TRUE(encodeQuestion(std::string(64, 'x') + ".local.", false, 1).err);
}

TEST(Decoder, RejectsBrokenMessages) {
  // A response header: id 0, flags 0x8400, no questions, one answer promised, no authorities or
  // additionals.
  std::vector<uint8_t> header = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto with = [&](std::vector<uint8_t> tail) {
    auto out = header;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  std::vector<uint8_t> rest = {0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 1, 2, 3, 4};  // A IN ttl 10
  // Offset 12 is the first byte after the header, so this pointer points at the name that holds
  // it.
  auto selfPointer = with({0xc0, 12});
  selfPointer.insert(selfPointer.end(), rest.begin(), rest.end());
  auto loopWithLabel = with({1, 'a', 0xc0, 12});
  loopWithLabel.insert(loopWithLabel.end(), rest.begin(), rest.end());
  // Five 63-byte labels plus their length bytes and the root make 321 bytes, over the 255-byte
  // limit.
  std::vector<uint8_t> longName;
  for (int i = 0; i < 5; i++) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'x');
  }
  longName.push_back(0);
  auto tooLong = with(longName);
  tooLong.insert(tooLong.end(), rest.begin(), rest.end());
  auto good = dnsResponse({testInstance{}.a()});

  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"empty", {}},
      {"header only, one answer promised", header},
      {"pointer to itself", selfPointer},
      {"pointer loop through a label", loopWithLabel},
      {"name over 255 bytes", tooLong},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = decodeMessage(c.wire.data(), c.wire.size());
    // A broken message may fail to decode, or decode with no records, or leave its first record as
    // kind other.
    EXPECT_TRUE(!m || m->records.empty() || m->records[0].kind == rrKind::other);
  }
  ASSERT_TRUE(decodeMessage(good.data(), good.size()));
}

// `isWellFormedMessage` decides what reaches the decoder; each broken frame below must also fail
// to decode.
TEST(Decoder, OnlyWellFramedDatagramsReachTheLibrary) {
  testInstance in;
  const auto good = dnsResponse({in.ptr()}, {in.srv(), in.txtRecord(), in.a(), in.aaaa()});
  ASSERT_TRUE(isWellFormedMessage(good.data(), good.size()));
  // Every cut of a good datagram breaks its frame.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(isWellFormedMessage(good.data(), n));
    EXPECT_FALSE(decodeMessage(good.data(), n));
  }
  const std::vector<uint8_t> header = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // Builds one answer after the header: the name, the type, class IN, TTL 10, the data length,
  // then the data.
  auto answer = [&](std::vector<uint8_t> name, uint16_t type, std::vector<uint8_t> rdata) {
    auto out = header;
    out.insert(out.end(), name.begin(), name.end());
    const uint16_t len = static_cast<uint16_t>(rdata.size());
    for (uint8_t b : {uint8_t(type >> 8), uint8_t(type), uint8_t(0), uint8_t(1), uint8_t(0),
                      uint8_t(0), uint8_t(0), uint8_t(10), uint8_t(len >> 8), uint8_t(len)})
      out.push_back(b);
    out.insert(out.end(), rdata.begin(), rdata.end());
    return out;
  };
  const std::vector<uint8_t> root = {0}, ab = {1, 'a', 1, 'b', 0};
  std::vector<uint8_t> label64(1, 64);
  label64.insert(label64.end(), 64, 'x');
  label64.push_back(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    bool ok;
  } cases[] = {
      {"A record", answer(ab, 1, {1, 2, 3, 4}), true},
      {"PTR to an earlier name", answer(ab, 12, {1, 'c', 0xc0, 12}), true},
      {"SRV", answer(ab, 33, {0, 0, 0, 0, 0x1f, 0x90, 0xc0, 12}), true},
      {"trailing bytes",
       [&] {
         auto w = answer(ab, 1, {1, 2, 3, 4});
         w.push_back(0);
         return w;
       }(),
       true},
      {"forward pointer", answer({0xc0, 40}, 1, {1, 2, 3, 4}), false},
      {"pointer into the header", answer({0xc0, 2}, 1, {1, 2, 3, 4}), false},
      {"64-byte label", answer(label64, 1, {1, 2, 3, 4}), false},
      {"extended label kind", answer({0x41, 'a', 0}, 1, {1, 2, 3, 4}), false},
      {"data past the end",
       [&] {
         auto w = answer(ab, 1, {1, 2, 3, 4});
         w.pop_back();
         return w;
       }(),
       false},
      {"PTR name past its data", answer(ab, 12, {3, 'a', 'b'}), false},
      {"PTR name shorter than its data", answer(ab, 12, {0, 0}), false},
      {"SRV without a target", answer(ab, 33, {0, 0, 0, 0, 0x1f, 0x90}), false},
      {"PTR pointing into its own data", answer(ab, 12, {1, 'c', 0xc0, 29}), false},
      {"two records promised, one sent",
       [&] {
         auto w = answer(root, 1, {1, 2, 3, 4});
         // Byte 11 is the low byte of the additional count, so a second record is promised but
         // never sent.
         w[11] = 1;  // one additional too
         return w;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isWellFormedMessage(c.wire.data(), c.wire.size()), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(decodeMessage(c.wire.data(), c.wire.size()));
    }
  }
}

// Strips dots from both ends only; a name made only of dots ends up empty.
TEST(Names, TrimDot) {
  EXPECT_EQ(trimDot("._kvn._tcp.."), "_kvn._tcp");
  EXPECT_EQ(trimDot("..."), "");
  EXPECT_EQ(trimDot("local"), "local");
}

}  // namespace
}  // namespace kvn::mdns
