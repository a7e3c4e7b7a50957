// libFuzzer target: any body as the callsign database's reply to a lookup
// by ID or by callsign, of each kind, and the name the call log then shows.
// The first byte picks the lookup; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../support/calls_access.h"
#include "calls/csd.h"

using namespace kvn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Never destroyed, never started: lookups it would queue stay queued.
  static csdType* db = new csdType;
  const csdIDType kinds[] = {csdIDTypeDMR, csdIDTypeDMRTG, csdIDTypeP25, csdIDTypeNXDN};
  csdIDType kind = kinds[data[0] % 4];
  bool byId = data[0] & 4;
  HttpResponse r;
  r.status = data[0] & 8 ? 404 : 200;
  r.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  csdIDOrCallsign key = byId ? csdIDOrCallsign(std::int64_t{3100001}) : csdIDOrCallsign("N0CALL");
  auto [e, entries] = csdTestAccess::handleResponse(*db, r, key, byId, kind);
  if (entries.size() > csdType::CSDMaxLength) __builtin_trap();
  if (e.idType != csdIDTypeInvalid)
    db->printCallsignName(byId ? "3100001" : "N0CALL", ModemModeDMR, GroupCall, true);
  csdTestAccess::clearQueue(*db);
  return 0;
}
