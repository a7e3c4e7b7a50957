/*
 * Supplies the caller-facing side of an mDNS browse. Context pairs a clock with a deadline and, on
 * cancel, wakes a registered Waker. EntryQueue hands service entries from the browse loop to
 * consumers, sizing its room by its capacity or by the number of waiting takers. Query fills in
 * default parameters, opens a client and runs its browse loop until the context ends.
 */
#include "mdns/mdns.h"

#include <arpa/inet.h>

#include "mdns/client.h"

namespace kvn::mdns {

Context::Context(Clock& clock, Clock::Duration timeout)
    : clock_(clock), deadline_(clock, timeout) {}

void Context::cancel() {
  deadline_.cancel();
  MutexLock g(mutex_);
  // Wakes the browse loop so it notices the cancellation.
  if (waker_) waker_->notify();
}

void Context::attach(Waker* w) {
  MutexLock g(mutex_);
  waker_ = w;
}

void Context::detach() {
  attach(nullptr);
}

bool ServiceEntry::complete() const {
  bool addr = AddrV4.has_value() || AddrV6.has_value() || !Addr.empty();
  return addr && Port != 0 && hasTXT;
}

std::string addrText(const std::vector<uint8_t>& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.size() == 4) {
    inet_ntop(AF_INET, addr.data(), buf, sizeof buf);
  } else if (addr.size() == 16) {
    inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<std::shared_ptr<ServiceEntry>> EntryQueue::take(std::stop_token stop) {
  MutexLock g(mutex_);
  waitingTakers_++;
  // Counting this taker gives a capacity-0 queue room for one entry, and the notify lets a writer
  // waiting to put retry.
  if (writer_) writer_->notify();  // an unbuffered queue has room now
  // The wait releases and retakes mutex_ itself; it stays held around it.
  cv_.wait(mutex_, stop, [&]() REQUIRES(mutex_) { return !items_.empty() || closed_; });
  waitingTakers_--;
  // An empty queue here means it was closed or the stop token fired.
  if (items_.empty()) return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  if (writer_) writer_->notify();
  return e;
}

std::optional<std::shared_ptr<ServiceEntry>> EntryQueue::tryTake() {
  MutexLock g(mutex_);
  if (items_.empty()) return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  if (writer_) writer_->notify();
  return e;
}

void EntryQueue::close() {
  MutexLock g(mutex_);
  closed_ = true;
  cv_.notify_all();
  if (writer_) writer_->notify();
}

bool EntryQueue::tryPut(const std::shared_ptr<ServiceEntry>& e, bool* closed) {
  MutexLock g(mutex_);
  // The closed flag is reported even when the put fails for lack of room, so the writer can tell
  // the two apart.
  if (closed) *closed = closed_;
  if (closed_) return false;
  // With capacity 0 and no taker waiting, nothing is accepted; with two takers waiting, two
  // entries fit.
  if (items_.size() >= std::max(capacity_, waitingTakers_)) return false;
  items_.push_back(e);
  cv_.notify_all();
  return true;
}

void EntryQueue::setWriterWaker(Waker* w) {
  MutexLock g(mutex_);
  writer_ = w;
}

std::string trimDot(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

QueryParam DefaultParams(std::string service) {
  QueryParam p;
  p.Service = std::move(service);
  p.Domain = "local";
  p.Timeout = std::chrono::seconds(1);
  p.WantUnicastResponse = false;
  // Capacity 0 passes each entry straight to a waiting taker.
  p.Entries = std::make_shared<EntryQueue>(0);
  return p;
}

Error Query(QueryParam& p) {
  clientResult c = newClient();
  if (c.err) return c.err;
  // c.c closes the client whenever this returns.
  if (p.Interface) {
    if (Error e = c.c->setInterface(*p.Interface, false)) return e;
  }
  if (p.Domain.empty()) p.Domain = "local";
  if (!p.Context) {
    // A zero timeout falls back to one second.
    if (p.Timeout == Clock::Duration::zero()) p.Timeout = std::chrono::seconds(1);
    p.Context = Context::withTimeout(*p.clock, p.Timeout);
  }
  return c.c->query(p);
}

}  // namespace kvn::mdns
