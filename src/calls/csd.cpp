/*
 * Keeps a short most-recent-first list of stations and answers lookups by numeric id or by
 * callsign from it. Misses fall through to the network side and its response cache under the same
 * mutex. printCallsignName turns a call's destination or source text into a shown name and info
 * line, picking id or callsign lookup by modem mode. The constructor fills in defaults, init
 * flushes and starts the lookup task once, and the destructor stops that task and waits for it.
 * Found callbacks copy options_.onFound under the mutex and run it after releasing it; the app's
 * instance wires this to re-render the call log.
 */
#include "calls/csd.h"

#include <charconv>

#include "build_config.h"
#include "calls/call_log.h"
#include "platform/task.h"

namespace kvn {

namespace {

// Empty keys never match: an empty callsign or an id of 0 says nothing
// about which station an entry is.
bool sameID(std::int64_t a, std::int64_t b) {
  // Zero never matches, not even zero.
  return a != 0 && a == b;
}
bool sameCallsign(const std::string& a, const std::string& b) {
  return !a.empty() && a == b;
}

// An optional sign and decimal digits within the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  // Empty text, a sign alone, two signs, any other character, or a value outside int64 gives
  // nullopt.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = INT64_MAX;
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    // 2^63 does not fit int64 before negation, so "-9223372036854775808" maps straight to
    // INT64_MIN, while the same digits without a sign are rejected.
    return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Entries marked not found count as having no name.
bool knownKind(const csdEntry& e) {
  return e.idType != csdIDTypeInvalid && e.idType != csdIDTypeNotFound;
}

}  // namespace

csdType::csdType(csdOptions options) : options_(std::move(options)) {
  if (options_.baseUrl.empty()) options_.baseUrl = build::callsignDbUrl;
  if (!options_.tgList) options_.tgList = [] { return std::string("none"); };
  cache = newCache();
}

// Wakes the task if it is sleeping on an empty queue, cancels its requests, and releases the mutex
// while waiting; if no task was started, taskRunning_ is already false and this returns at once.
csdType::~csdType() {
  MutexLock lock(mutex);
  stopping_ = true;
  cancel_->cancel();
  netDBQueryQueueEntryAddedChan.notify_all();
  taskEnded_.wait(mutex, [&]() REQUIRES(mutex) { return !taskRunning_; });
}

Clock& csdType::clock() const {
  return options_.clock ? *options_.clock : realClock();
}

std::unique_ptr<LruCache> csdType::newCache() {
  return std::make_unique<LruCache>(CacheBudgetBytes, CacheMaxAge, clock());
}

void csdType::init() {
  // flush takes the mutex itself, so it runs before the lock here.
  flush();
  MutexLock lock(mutex);
  // A second init, or one made during destruction, starts no other task.
  if (taskRunning_ || stopping_) return;
  taskRunning_ = true;
  startTask("csd-lookup", [this] { processNetDBQueries(); });
}

void csdType::setTgListSource(std::function<std::string()> tgList) {
  MutexLock lock(mutex);
  options_.tgList = std::move(tgList);
}

void csdType::flush() {
  MutexLock lock(mutex);
  cache = newCache();
  entries.clear();
}

csdIDType csdType::parseTypeFromString(std::string_view str) {
  if (str == "dmr") return csdIDTypeDMR;
  if (str == "dmrtg") return csdIDTypeDMRTG;
  if (str == "p25") return csdIDTypeP25;
  if (str == "nxdn") return csdIDTypeNXDN;
  return csdIDTypeInvalid;
}

void csdType::addOrUpdate(csdEntry e) {
  MutexLock lock(mutex);
  addOrUpdateInternal(std::move(e));
}

// Entries of an invalid kind are never stored, so a preferred kind of csdIDTypeInvalid matches
// nothing in the first lookup pass.
void csdType::addOrUpdateInternal(csdEntry e) {
  if (e.idType == csdIDTypeInvalid) return;
  // An entry with neither key could never be found again; each rendering
  // that met its answer in the cache would store one more of them.
  if (e.id == 0 && e.callsign.empty()) return;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // Same kind, plus either a shared nonzero id or a shared non-empty callsign: the first such
    // entry is erased and the new one goes to the front. The list is then cut to 50 by dropping
    // the oldest.
    if (it->idType == e.idType &&
        (sameID(it->id, e.id) || sameCallsign(it->callsign, e.callsign))) {
      entries.erase(it);
      break;
    }
  }
  entries.insert(entries.begin(), std::move(e));
  if (entries.size() > CSDMaxLength) entries.resize(CSDMaxLength);
}

csdEntry csdType::getByID(std::int64_t id, csdIDType preferredIDType,
                          const onNetDBQueryFinishedAndEntryFoundFunc& onFound) {
  MutexLock lock(mutex);
  // Id 0 returns an empty entry without asking the network.
  if (id == 0) return {};
  for (const auto& e : entries) {
    if (e.idType == preferredIDType && e.id == id) return e;
  }
  for (const auto& e : entries) {
    if (e.id == id) return e;
  }
  return lookupFromNetDBInternal(id, preferredIDType, onFound);
}

csdEntry csdType::getByCallsign(const std::string& callsign, csdIDType preferredIDType,
                                const onNetDBQueryFinishedAndEntryFoundFunc& onFound) {
  MutexLock lock(mutex);
  if (callsign.empty()) return {};
  for (const auto& e : entries) {
    if (e.idType == preferredIDType && e.callsign == callsign) return e;
  }
  for (const auto& e : entries) {
    if (e.callsign == callsign) return e;
  }
  return lookupFromNetDBInternal(callsign, preferredIDType, onFound);
}

csdCallsignName csdType::printCallsignName(const std::string& idOrCallsign, ModemMode mm,
                                           GroupOrPrivateCall groupOrPrivateCall, bool isDst) {
  // onFound takes the call log's mutex, which ranks before this one, so it is copied under the
  // lock and called only after release.
  onNetDBQueryFinishedAndEntryFoundFunc found = [this](const csdEntry&) {
    std::function<void()> f;
    {
      MutexLock lock(mutex);
      f = options_.onFound;
    }
    if (f) f();
  };
  bool byID = true;
  csdIDType kind = csdIDTypeInvalid;
  switch (mm) {
    case ModemModeDMR:
      // A DMR destination of a group call is looked up as a talkgroup; other DMR texts are looked
      // up as user ids.
      kind = isDst && groupOrPrivateCall == GroupCall ? csdIDTypeDMRTG : csdIDTypeDMR;
      break;
    case ModemModeNXDN:
      kind = csdIDTypeNXDN;
      break;
    case ModemModeP25:
      kind = csdIDTypeP25;
      break;
    default:
      // Other modes look up by callsign with no preferred kind, so only the any-kind pass can
      // match.
      byID = false;
  }
  if (!byID) {
    csdEntry e = getByCallsign(idOrCallsign, csdIDTypeInvalid, found);
    if (!knownKind(e)) return {idOrCallsign, ""};
    return {idOrCallsign, e.name};
  }
  auto id = parseDecimal(idOrCallsign);
  // Text that is not a decimal number is shown as is with no info line, and nothing is looked up.
  if (!id) return {idOrCallsign, ""};
  csdEntry e = getByID(*id, kind, found);
  if (!knownKind(e)) return {idOrCallsign, ""};
  // The info line repeats the raw id. The name is callsign and name, callsign alone, name alone,
  // or the raw text when the entry has neither.
  csdCallsignName r{idOrCallsign, "ID: " + idOrCallsign};
  if (!e.callsign.empty() && !e.name.empty()) {
    r.callsignName = e.callsign + " (" + e.name + ")";
  } else if (!e.callsign.empty()) {
    r.callsignName = e.callsign;
  } else if (!e.name.empty()) {
    r.callsignName = e.name;
  }
  return r;
}

csdType& csd() {
  // Allocated once and never freed; its found lookups re-render the app's call log.
  static csdType* g = [] {
    csdOptions o;
    o.onFound = [] { callLog().update(); };
    auto* d = new csdType(std::move(o));
    return d;
  }();
  return *g;
}

}  // namespace kvn
