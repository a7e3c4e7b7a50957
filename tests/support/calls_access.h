// What tests look at inside the call log and the callsign database, each
// read under the object's own mutex. Header only: fuzz targets use it too.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "calls/call_log.h"
#include "calls/csd.h"

namespace kvn {

struct callLogTestAccess {
  static bool online(callLogType& log) {
    MutexLock lock(log.mutex);
    return log.online;
  }
  // The calls' IDs, newest first.
  static std::vector<std::string> ids(callLogType& log) {
    MutexLock lock(log.mutex);
    std::vector<std::string> out;
    for (const CallLogGUIEntry& e : log.entries) out.push_back(e.entry.ID);
    return out;
  }
  // f(entries) with the log's mutex held, for what only the entries reach
  // (their widgets).
  template <class F>
  static auto withEntries(callLogType& log, F&& f) {
    MutexLock lock(log.mutex);
    return f(std::as_const(log.entries));
  }
};

struct csdTestAccess {
  static std::vector<csdEntry> entries(csdType& db) {
    MutexLock lock(db.mutex);
    return db.entries;
  }
  // The pending lookups, the one being carried out first.
  static std::vector<csdNetDBQueryEntry> queued(csdType& db) {
    MutexLock lock(db.mutex);
    return {db.netDBQueryQueue.begin(), db.netDBQueryQueue.end()};
  }
  static void clearQueue(csdType& db) {
    MutexLock lock(db.mutex);
    db.netDBQueryQueue.clear();
  }
  // A reply handled as the lookup task handles it; the entries afterwards.
  static std::pair<csdEntry, std::vector<csdEntry>> handleResponse(
      csdType& db, const HttpResponse& response, const csdIDOrCallsign& idOrCallsign,
      bool idOrCallsignIsInt, csdIDType preferredIDType) {
    MutexLock lock(db.mutex);
    csdEntry e =
        db.handleNetDBResponseInternal(response, idOrCallsign, idOrCallsignIsInt, preferredIDType);
    return {e, db.entries};
  }
};

}  // namespace kvn
