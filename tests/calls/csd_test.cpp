/*
 * Tests csdType, a short newest-first list of callsign entries keyed by kind, ID and callsign,
 * plus a queue of network lookups for keys it lacks. addOrUpdate inserts or replaces entries.
 * getByID and getByCallsign search the list and queue a lookup on a miss. printCallsignName turns
 * a call's source or destination text into display and info texts. OfflineCsd points at an
 * unreachable port, so the tests can inspect exactly which URLs get queued while no answer ever
 * arrives.
 */
#include "calls/csd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/calls_access.h"
#include "support/fake_callsign_service.h"

namespace kvn {
namespace {

// A database whose lookups are queued but never carried out.
struct OfflineCsd {
  csdType db{[] {
    csdOptions o;
    o.baseUrl = "http://127.0.0.1:9";
    // The ampersand lets the tests check that the talkgroup URL percent-encodes this value.
    o.tgList = [] { return std::string("TG&list"); };
    return o;
  }()};

  std::vector<csdEntry> entries() { return csdTestAccess::entries(db); }
  std::vector<std::string> queued() {
    std::vector<std::string> urls;
    for (const auto& q : csdTestAccess::queued(db)) urls.push_back(q.url);
    return urls;
  }
};

// Builds a DMR entry; the tg helper below builds talkgroup entries with an empty callsign.
csdEntry dmr(std::int64_t id, std::string cs, std::string name = "") {
  return {csdIDTypeDMR, id, std::move(cs), std::move(name)};
}
csdEntry tg(std::int64_t id, std::string name) {
  return {csdIDTypeDMRTG, id, "", std::move(name)};
}

// Matching is exact: a different case or a trailing space gives an invalid kind.
TEST(CallsignDatabase, ParseTypeFromStringIsExact) {
  EXPECT_EQ(csdType::parseTypeFromString("dmr"), csdIDTypeDMR);
  EXPECT_EQ(csdType::parseTypeFromString("dmrtg"), csdIDTypeDMRTG);
  EXPECT_EQ(csdType::parseTypeFromString("p25"), csdIDTypeP25);
  EXPECT_EQ(csdType::parseTypeFromString("nxdn"), csdIDTypeNXDN);
  EXPECT_EQ(csdType::parseTypeFromString("DMR"), csdIDTypeInvalid);
  EXPECT_EQ(csdType::parseTypeFromString(""), csdIDTypeInvalid);
  EXPECT_EQ(csdType::parseTypeFromString("dmr "), csdIDTypeInvalid);
}

TEST(CallsignDatabase, ReplacementRules) {
  OfflineCsd c;
  // An invalid kind is not stored at all.
  c.db.addOrUpdate({csdIDTypeInvalid, 5, "X", "x"});
  EXPECT_TRUE(c.entries().empty());

  // Empty callsigns say nothing: two talkgroups both stay.
  c.db.addOrUpdate(tg(91, "World"));
  c.db.addOrUpdate(tg(92, "Europe"));
  // New entries go first, so the list reads newest first.
  EXPECT_EQ(c.entries(), (std::vector<csdEntry>{tg(92, "Europe"), tg(91, "World")}));

  // Same kind and callsign, another ID: replaced. Another kind with the
  // same ID stays beside it.
  c.db.addOrUpdate(dmr(3100, "N0CALL", "Old"));
  c.db.addOrUpdate({csdIDTypeP25, 3100, "", "P25 station"});
  c.db.addOrUpdate(dmr(3101, "N0CALL", "New"));
  auto e = c.entries();
  // Now four entries: DMR 3101, P25 3100, talkgroup 92, talkgroup 91.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], dmr(3101, "N0CALL", "New"));
  EXPECT_EQ(e[1], (csdEntry{csdIDTypeP25, 3100, "", "P25 station"}));

  // Same kind and ID: replaced, put first.
  c.db.addOrUpdate(tg(91, "World wide"));
  e = c.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], tg(91, "World wide"));
  // Talkgroup 91 moves from last to first, which leaves talkgroup 92 at the end.
  EXPECT_EQ(e[3], tg(92, "Europe"));

  // Id 0 never matches: two callsign-only not-found markers both stay.
  c.db.addOrUpdate({csdIDTypeNotFound, 0, "AA1AA", ""});
  c.db.addOrUpdate({csdIDTypeNotFound, 0, "BB2BB", ""});
  EXPECT_EQ(c.entries().size(), 6u);
  // An entry with neither key is not kept.
  c.db.addOrUpdate({csdIDTypeDMR, 0, "", "nobody"});
  EXPECT_EQ(c.entries().size(), 6u);
}

TEST(CallsignDatabase, KeepsTheFiftyNewest) {
  OfflineCsd c;
  for (int i = 1; i <= 51; ++i) c.db.addOrUpdate(dmr(i, "CS" + std::to_string(i)));
  auto e = c.entries();
  // The 51st add drops the oldest, ID 1, so ID 2 is the last one kept.
  ASSERT_EQ(e.size(), csdType::CSDMaxLength);
  EXPECT_EQ(e.front().id, 51);
  EXPECT_EQ(e.back().id, 2);
}

TEST(CallsignDatabase, PreferredKindThenAnyKindThenNetwork) {
  OfflineCsd c;
  c.db.addOrUpdate({csdIDTypeP25, 100, "P", "p25"});
  c.db.addOrUpdate(dmr(100, "D", "dmr"));
  c.db.addOrUpdate({csdIDTypeNotFound, 200, "", ""});
  int found = 0;
  auto cb = [&](const csdEntry&) { ++found; };
  // An entry of the asked kind wins.
  EXPECT_EQ(c.db.getByID(100, csdIDTypeP25, cb).name, "p25");
  EXPECT_EQ(c.db.getByID(100, csdIDTypeNXDN, cb).name, "dmr");  // newest of any kind
  // A not-found marker counts as a hit: it is returned and nothing is queued.
  EXPECT_EQ(c.db.getByID(200, csdIDTypeDMR, cb).idType, csdIDTypeNotFound);
  EXPECT_EQ(c.db.getByCallsign("P", csdIDTypeInvalid, cb).name, "p25");
  EXPECT_TRUE(c.queued().empty());
  // A not-found marker shows the bare ID and asks nothing.
  EXPECT_EQ(c.db.printCallsignName("200", ModemModeDMR, PrivateCall, true),
            (csdCallsignName{"200", ""}));
  EXPECT_TRUE(c.queued().empty());

  // A miss returns kind csdIDTypeInvalid and queues a dmrid lookup. The callback stays uncalled
  // because no answer arrives.
  EXPECT_EQ(c.db.getByID(300, csdIDTypeDMR, cb).idType, csdIDTypeInvalid);
  EXPECT_EQ(c.queued(), std::vector<std::string>{"http://127.0.0.1:9/api/v2/dmrid/300"});
  EXPECT_EQ(found, 0);
}

TEST(CallsignDatabase, EmptyKeysAskNothing) {
  OfflineCsd c;
  c.db.addOrUpdate({csdIDTypeNotFound, 0, "", ""});  // not kept anyway
  c.db.addOrUpdate({csdIDTypeDMR, 7, "", "seven"});
  // An empty callsign and ID 0 count as no key: the result is invalid and nothing is queued.
  EXPECT_EQ(c.db.getByCallsign("", csdIDTypeInvalid, {}).idType, csdIDTypeInvalid);
  EXPECT_EQ(c.db.getByID(0, csdIDTypeDMR, {}).idType, csdIDTypeInvalid);
  EXPECT_EQ(c.db.printCallsignName("", ModemModeDSTAR, GroupCall, true), (csdCallsignName{"", ""}));
  EXPECT_EQ(c.db.printCallsignName("0", ModemModeDMR, GroupCall, false),
            (csdCallsignName{"0", ""}));
  EXPECT_TRUE(c.queued().empty());
}

TEST(CallsignDatabase, PrintCallsignNameAsksTheKindOfTheMode) {
  struct Case {
    ModemMode mode;
    GroupOrPrivateCall kind;
    bool isDst;
    std::string text;
    std::string url;  // after /api/v2/; empty: nothing asked
  };
  // DMR group destinations ask the talkgroup service with the tgList value percent-encoded. Other
  // DMR IDs and private destinations use dmrid, and NXDN uses nxdnid. P25 accepts a leading plus.
  // D-STAR, C4FM, POCSAG and an unknown mode ask by callsign, with a space encoded as %20.
  // Non-numeric DMR text and a P25 number too large for 64 bits ask nothing.
  const Case cases[] = {
      {ModemModeDMR, GroupCall, true, "91",
       "service/?type=talkgroup&networkID=TG%26list&sourceID=91"},
      {ModemModeDMR, GroupCall, false, "3100", "dmrid/3100"},
      {ModemModeDMR, PrivateCall, true, "3100", "dmrid/3100"},
      {ModemModeNXDN, GroupCall, true, "65000", "nxdnid/65000"},
      {ModemModeP25, GroupCall, false, "+12", "dmrid/12"},
      {ModemModeDSTAR, GroupCall, false, "DL1ABC", "dmrid/?callsign=DL1ABC"},
      {ModemModeC4FM, GroupCall, true, "ALL", "dmrid/?callsign=ALL"},
      {ModemModePOCSAG, GroupCall, true, "12 34", "dmrid/?callsign=12%2034"},
      {static_cast<ModemMode>(9), GroupCall, true, "X", "dmrid/?callsign=X"},
      {ModemModeDMR, GroupCall, false, "abc", ""},
      {ModemModeDMR, GroupCall, false, "12a", ""},
      {ModemModeP25, GroupCall, false, "99999999999999999999", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.text);
    // A fresh database per case, so each queue starts empty.
    OfflineCsd c;
    // Nothing is known, so the text comes back unchanged with empty info.
    EXPECT_EQ(c.db.printCallsignName(t.text, t.mode, t.kind, t.isDst),
              (csdCallsignName{t.text, ""}));
    std::vector<std::string> want;
    if (!t.url.empty()) want.push_back("http://127.0.0.1:9/api/v2/" + t.url);
    EXPECT_EQ(c.queued(), want);
  }
}

TEST(CallsignDatabase, PrintCallsignNameTexts) {
  OfflineCsd c;
  c.db.addOrUpdate(dmr(1, "AA1AA", "Ann"));
  c.db.addOrUpdate(dmr(2, "BB2BB", ""));
  c.db.addOrUpdate(dmr(3, "", "Cid"));
  c.db.addOrUpdate({csdIDTypeP25, 4, "", ""});  // kept: it has an ID
  c.db.addOrUpdate(tg(91, "World"));
  auto dmrSrc = [&](const char* s) {
    return c.db.printCallsignName(s, ModemModeDMR, GroupCall, false);
  };
  // Callsign and name give "callsign (name)"; either one alone is shown bare. The info is "ID: n".
  EXPECT_EQ(dmrSrc("1"), (csdCallsignName{"AA1AA (Ann)", "ID: 1"}));
  EXPECT_EQ(dmrSrc("2"), (csdCallsignName{"BB2BB", "ID: 2"}));
  EXPECT_EQ(dmrSrc("3"), (csdCallsignName{"Cid", "ID: 3"}));
  // An entry with neither callsign nor name shows the bare ID. Unlike a not-found marker, it still
  // gives "ID: 4" as info.
  EXPECT_EQ(c.db.printCallsignName("4", ModemModeP25, GroupCall, false),
            (csdCallsignName{"4", "ID: 4"}));
  EXPECT_EQ(c.db.printCallsignName("91", ModemModeDMR, GroupCall, true),
            (csdCallsignName{"World", "ID: 91"}));
  // By callsign: the callsign with the entry's name as the info.
  EXPECT_EQ(c.db.printCallsignName("AA1AA", ModemModeDSTAR, GroupCall, true),
            (csdCallsignName{"AA1AA", "Ann"}));
  EXPECT_EQ(c.db.printCallsignName("BB2BB", ModemModeC4FM, GroupCall, false),
            (csdCallsignName{"BB2BB", ""}));
  // Every key was found, so nothing was queued.
  EXPECT_TRUE(c.queued().empty());
}

TEST(CallsignDatabase, FlushEmptiesTheListButKeepsTheQueue) {
  OfflineCsd c;
  c.db.addOrUpdate(dmr(1, "AA1AA"));
  // Queues one lookup, for ID 2.
  c.db.getByID(2, csdIDTypeDMR, {});
  c.db.flush();
  EXPECT_TRUE(c.entries().empty());
  EXPECT_EQ(c.queued().size(), 1u);
}

}  // namespace
}  // namespace kvn
