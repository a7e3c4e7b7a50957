#pragma once
// Browsing the local network for DNS-SD service instances over multicast DNS.
// One Query is one browse: its own sockets, one PTR question, every answer
// until the deadline, each complete instance handed to the caller once.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/concurrency.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace kvn::mdns {

// Ends a browse: at its deadline or when cancelled, whichever comes first.
// Thread safety: mutex_, a leaf but for the Waker's own lock, guards the
// attached Waker; a cancel notifies it under mutex_ and never waits.
class Context {
 public:
  Context(Clock& clock, Clock::Duration timeout);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static std::shared_ptr<Context> withTimeout(Clock& clock, Clock::Duration timeout) {
    return std::make_shared<Context>(clock, timeout);
  }

  void cancel();  // any thread
  bool done() const { return deadline_.done(); }
  Clock::TimePoint deadline() const { return deadline_.at(); }
  Clock& clock() const { return clock_; }

  // A browse loop waiting on `w` is woken by cancel(). At most one at a time.
  void attach(Waker* w);
  void detach();

 private:
  Clock& clock_;
  Deadline deadline_;
  Mutex mutex_;
  Waker* waker_ GUARDED_BY(mutex_) = nullptr;
};

// A network interface by name and index.
struct NetInterface {
  std::string name;
  unsigned index = 0;
};

using AddrV4Bytes = std::array<uint8_t, 4>;
using AddrV6Bytes = std::array<uint8_t, 16>;

// One service instance, merged from the answers.
struct ServiceEntry {
  std::string Name;  // the name the entry was first created under (trailing dot)
  std::string Host;  // SRV target
  std::optional<AddrV4Bytes> AddrV4;
  std::optional<AddrV6Bytes> AddrV6;
  int Port = 0;
  std::string Info;                     // TXT strings joined with "|"
  std::vector<std::string> InfoFields;  // TXT strings in order
  // Still set by later records after delivery, so readers on other threads
  // must use it atomically.
  std::atomic<uint32_t> TTL{0};
  std::vector<uint8_t> Addr;  // 4 or 16 bytes: the last A or AAAA applied; empty when none
  bool hasTXT = false;
  bool sent = false;

  // An address, a port and a TXT record are known. From then on the entry is
  // frozen.
  bool complete() const;
};

// Text form of a 4- or 16-byte address: dotted decimal, or the standard IPv6
// form without brackets or zone. Empty for any other size.
std::string addrText(const std::vector<uint8_t>& addr);

// Where complete entries are delivered. Capacity 0 hands each entry over
// only to a taker that is waiting for it. After close(), puts fail and takes
// drain what is left.
// Thread safety: mutex_ guards the entries, the takers' count, the closed
// flag and the writer's Waker, which is notified under it (its own lock
// comes after). Only take waits, with mutex_ released by the wait; the
// writer never waits here.
class EntryQueue {
 public:
  explicit EntryQueue(size_t capacity = 0) : capacity_(capacity) {}
  EntryQueue(const EntryQueue&) = delete;
  EntryQueue& operator=(const EntryQueue&) = delete;

  // Waits for an entry; none once closed and empty, or when stop is requested.
  std::optional<std::shared_ptr<ServiceEntry>> take(std::stop_token stop = {});
  std::optional<std::shared_ptr<ServiceEntry>> tryTake();
  void close();

  // Writer side (the browse). Never waits. False when there is no room; a
  // closed queue accepts nothing and reports `closed`.
  bool tryPut(const std::shared_ptr<ServiceEntry>& e, bool* closed = nullptr);
  // The writer's Waker is notified whenever room may have appeared.
  void setWriterWaker(Waker* w);

 private:
  Mutex mutex_;
  std::condition_variable_any cv_;  // for its waits that a stop token ends
  std::deque<std::shared_ptr<ServiceEntry>> items_ GUARDED_BY(mutex_);
  const size_t capacity_;
  size_t waitingTakers_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  Waker* writer_ GUARDED_BY(mutex_) = nullptr;
};

// The parameters of one browse; Query fills in what is empty.
struct QueryParam {
  std::string Service;                     // e.g. "_kvn._tcp"; leading and trailing dots ignored
  std::string Domain;                      // empty: "local"
  std::shared_ptr<mdns::Context> Context;  // none: one that ends after Timeout
  Clock::Duration Timeout{0};              // used only without Context; 0: 1 s
  std::optional<NetInterface> Interface;
  std::shared_ptr<EntryQueue> Entries;
  bool WantUnicastResponse = false;

  // Timing seams: the clock of a Context made by Query, and the least time
  // between two follow-up questions for the same incomplete entry.
  Clock* clock = &realClock();
  Clock::Duration followUpInterval = std::chrono::seconds(1);
};

// Runs one browse on the caller's thread until the context ends. A browse
// that finds nothing is no error.
Error Query(QueryParam& params);

// Parameters for `service` in "local", 1 s, with a new unbuffered queue.
QueryParam DefaultParams(std::string service);

// `s` without any leading and trailing dots.
std::string trimDot(std::string_view s);

}  // namespace kvn::mdns
