#pragma once
// The callsign database: the stations the call log names, from the device's
// announcements and from the callsign-database service.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calls/call_log_entry.h"
#include "calls/netdb.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/lru_cache.h"
#include "platform/mutex.h"

namespace kvn {

struct csdOptions {
  // The service's base address; the build's setting when empty.
  std::string baseUrl;
  // Copies tgList of the connection's state, holding the connection's mutex
  // for the copy alone. Called with the database's mutex held. Unset: "none"
  // (no talkgroup lookups).
  std::function<std::string()> tgList;
  // What a lookup that found a name runs, on the lookup task with no lock of
  // the database held: the call log renders again.
  std::function<void()> onFound;
  Clock* clock = nullptr;  // the real clock when null
  std::chrono::milliseconds lookupTimeout{10000};
  size_t maxBodyBytes = 256 * 1024;
  // Lookups waiting at most; a full queue drops one for a call that has
  // left the log first, else the oldest waiting.
  size_t maxQueuedLookups = 256;
  std::string caFile;  // tests: trust this CA instead of the system's
};

// What printCallsignName gives: the text to show and the info line under it.
struct csdCallsignName {
  std::string callsignName;
  std::string info;
  friend bool operator==(const csdCallsignName&, const csdCallsignName&) = default;
};

// Thread safety: `mutex` guards the entries, the response cache, the queue
// of pending lookups and the options. It is taken after the call log's
// mutex (printCallsignName runs under it) and is held while tgList takes
// the connection's mutex for its copy; the lookup task releases it for
// every network request, and the found callbacks (which take the call
// log's mutex) run only when it is free. Nothing waits for a task, a queue
// or the network while holding it; the lookup task's wake-up only signals.
class csdType {
 public:
  static constexpr size_t CSDMaxLength = 50;
  static constexpr size_t CacheBudgetBytes = 1000000;
  static constexpr std::chrono::seconds CacheMaxAge{86400};

  explicit csdType(csdOptions options = {});
  // Stops the lookup task; the app's instance is never destroyed.
  ~csdType();
  csdType(const csdType&) = delete;
  csdType& operator=(const csdType&) = delete;

  // flush, then starts the lookup task. Once.
  void init();
  // Replaces options.tgList; for the app's connection, once at start-up.
  void setTgListSource(std::function<std::string()> tgList);
  // A new, empty response cache and no entries; the queue stays.
  void flush();
  // Exact and case-sensitive: "dmr", "dmrtg", "p25", "nxdn".
  static csdIDType parseTypeFromString(std::string_view str);

  void addOrUpdate(csdEntry e);
  // The preferred kind, else any kind (not-found markers too), else the
  // network: an entry from the response cache, or csdIDTypeInvalid.
  csdEntry getByID(std::int64_t id, csdIDType preferredIDType,
                   const onNetDBQueryFinishedAndEntryFoundFunc& onFound);
  // The same by callsign; an empty callsign gives csdIDTypeInvalid and asks
  // nothing.
  csdEntry getByCallsign(const std::string& callsign, csdIDType preferredIDType,
                         const onNetDBQueryFinishedAndEntryFoundFunc& onFound);
  // The call log renders all its calls anew; every lookup that is still
  // wanted is asked again in it. Called with the call log's mutex held.
  void beginLogRendering();
  // Called with the call log's mutex held (it is taken before this one).
  csdCallsignName printCallsignName(const std::string& idOrCallsign, ModemMode mm,
                                    GroupOrPrivateCall groupOrPrivateCall, bool isDst);

  // The lookup task's body (netdb.cpp); returns only when the database is
  // destroyed.
  void processNetDBQueries();

 private:
  friend struct csdTestAccess;  // tests: the entries and the queue
  friend class callLogType;     // names `mutex` in its lock order

  void addOrUpdateInternal(csdEntry e) REQUIRES(mutex);
  // The network side (netdb.cpp).
  csdEntry lookupFromNetDBInternal(const csdIDOrCallsign& idOrCallsign, csdIDType preferredIDType,
                                   const onNetDBQueryFinishedAndEntryFoundFunc& onFound)
      REQUIRES(mutex);
  // An answer that does not decode is logged only when it has just arrived
  // (fresh): a cached one was logged then, and renderings meet it again.
  csdEntry handleNetDBResponseInternal(const HttpResponse& response,
                                       const csdIDOrCallsign& idOrCallsign, bool idOrCallsignIsInt,
                                       csdIDType preferredIDType, bool fresh = true)
      REQUIRES(mutex);
  csdEntry handleIDCallsignNotFoundInternal(const csdIDOrCallsign& idOrCallsign,
                                            bool idOrCallsignIsInt) REQUIRES(mutex);

  // Taken after the call log's mutex; held while tgList takes the connection's.
  Mutex mutex;
  std::vector<csdEntry> entries GUARDED_BY(mutex);    // newest first, at most CSDMaxLength
  std::unique_ptr<LruCache> cache GUARDED_BY(mutex);  // responses by URL, one session
  // The one being carried out stays first.
  std::deque<csdNetDBQueryEntry> netDBQueryQueue GUARDED_BY(mutex);
  // The lookup task sleeps on it only while the queue is empty.
  CondVar netDBQueryQueueEntryAddedChan;

  std::unique_ptr<LruCache> newCache() REQUIRES(mutex);
  void makeRoomInQueueInternal() REQUIRES(mutex);
  Clock& clock() const REQUIRES(mutex);
  HttpOptions lookupHttpOptions();

  csdOptions options_ GUARDED_BY(mutex);
  std::shared_ptr<CancelToken> cancel_ = std::make_shared<CancelToken>();
  bool stopping_ GUARDED_BY(mutex) = false;
  std::uint64_t rendering_ GUARDED_BY(mutex) = 0;  // counts beginLogRendering
  bool taskRunning_ GUARDED_BY(mutex) = false;
  CondVar taskEnded_;
};

// The app's database: the build's service address, the connection's tgList,
// and found lookups rendering the app's call log. Never destroyed.
csdType& csd();

}  // namespace kvn
