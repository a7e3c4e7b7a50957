/*
 * Runs the request pool on a single task that starts on first use. sendReq and gotResp hand
 * requests and replies to it through queues sharing one waker, and deinit raises a flush signal.
 * Each pass of the task drops the pool on a flush, writes whatever is due, then waits for the next
 * event or the retry timer. A reply is matched to its request by id, and the request's callback
 * runs on a new task. A request that is due after maxSendCount writes clears the pool and asks for
 * a reconnect.
 */
#include "veru/cgi_req_handler.h"

#include <algorithm>
#include <memory>
#include <random>

#include "platform/log.h"
#include "platform/task.h"

namespace kvn {

namespace {

// Every copy of the returned function shares one generator, and the mutex makes concurrent callers
// draw in turn.
std::function<std::uint32_t()> defaultRandom() {
  struct Gen {
    Mutex mutex;
    std::mt19937 gen GUARDED_BY(mutex){std::random_device{}()};
  };
  auto g = std::make_shared<Gen>();
  return [g] {
    MutexLock lock(g->mutex);
    return static_cast<std::uint32_t>(g->gen());
  };
}

cgiReqHandlerOptions withDefaults(cgiReqHandlerOptions o) {
  if (!o.random) o.random = defaultRandom();
  if (!o.log) o.log = [](std::string_view text) { logLine(text); };
  return o;
}

}  // namespace

cgiReqLine encodeCgiReq(const std::string& cgi, cgiReqId id, const cgiReqData& data) {
  std::string dataText;
  if (data) {
    JsonWriter d;
    data(d);
    if (d.error()) return {"", d.error()};
    dataText = d.take();
  }
  JsonWriter w;
  w.beginObject()
      .field("type", data ? "post" : "get")
      .field("cgi", cgi)
      .field("id", id)
      .field("data", dataText)
      .endObject();
  return {w.take() + "\n", Error()};
}

cgiReqHandlerType::cgiReqHandlerType(SessionPort* port, cgiReqHandlerOptions opts)
    : opts_(withDefaults(std::move(opts))), port_(port), waker_(*opts_.clock) {}

// Only a started pool has a task to end. The stop request ends its loops, and the latch is counted
// down after reqPoolProcessor returns.
cgiReqHandlerType::~cgiReqHandlerType() {
  if (!started_) return;
  stop_.request_stop();
  reqPoolAddChan.close();
  reqPoolGotRespChan.close();
  done_.wait();
}

void cgiReqHandlerType::setPort(SessionPort* port) {
  port_ = port;
}

void cgiReqHandlerType::start() {
  std::call_once(startOnce_, [this] {
    started_ = true;
    startTask("cgi-req-pool", [this] {
      reqPoolProcessor(stop_.get_token());
      done_.count_down();
    });
  });
}

void cgiReqHandlerType::init() {
  start();
}

void cgiReqHandlerType::deinit() {
  if (!started_) return;
  MutexLock g(flushMutex_);
  deinitChan.raise();
}

void cgiReqHandlerType::sendReq(std::string cgi, respReceivedCbFunc cb, cgiReqData data) {
  start();
  cgiReqPoolEntry e;
  e.cgi = std::move(cgi);
  e.data = std::move(data);
  // Only the low 16 bits are used. If the id clashes with a pending one, reqPoolAdd replaces it on
  // the pool task.
  e.id = static_cast<cgiReqId>(opts_.random() & 0xffff);
  e.cb = std::move(cb);
  e.lastRetryAt = opts_.clock->now();
  reqPoolAddChan.send(std::move(e));
}

void cgiReqHandlerType::gotResp(std::string msg) {
  if (!started_) return;
  reqPoolGotRespChan.send(std::move(msg));
}

void cgiReqHandlerType::reqPoolProcessor(std::stop_token stop) {
  Timer retry(waker_);
  while (!stop.stop_requested()) {
    if (takeFlush()) reqPool.clear();
    if (!reqPool.empty()) {
      // Example: with a 3 s interval and the oldest write 1 s ago, the timer is set for 2 s. At 3
      // s or more, reqPoolSend runs at once and the loop checks again.
      auto elapsed = opts_.clock->now() - oldestRetryAt();
      if (elapsed >= opts_.retryInterval) {
        reqPoolSend();
        continue;
      }
      retry.startOnce(opts_.retryInterval - elapsed);
    }
    waitAndHandle(retry, stop);
    retry.stop();
  }
}

bool cgiReqHandlerType::takeFlush() {
  MutexLock g(flushMutex_);
  return deinitChan.take();
}

cgiReqHandlerType::Taken cgiReqHandlerType::poll() {
  MutexLock g(flushMutex_);
  Taken t;
  t.flush = deinitChan.take();
  t.resp = reqPoolGotRespChan.tryTake();
  if (!t.resp) t.add = reqPoolAddChan.tryTake();
  return t;
}

// Handles the first event that comes: a flush (carried out before a reply or
// request taken with it), a reply, a new request, or the retry timer.
void cgiReqHandlerType::waitAndHandle(Timer& retry, std::stop_token stop) {
  while (!stop.stop_requested()) {
    Taken t = poll();
    if (t.flush) reqPool.clear();
    if (t.resp) {
      handleResp(*t.resp);
    } else if (t.add) {
      reqPoolAdd(std::move(*t.add));
    } else if (!t.flush && retry.takeFire()) {
      reqPoolSend();
    } else if (!t.flush) {
      // Nothing was taken, so this waits until a hand-over, the flush or the timer wakes the
      // shared waker, or a stop is requested.
      waker_.wait(Clock::never(), stop);
      continue;
    }
    return;
  }
}

bool cgiReqHandlerType::isPending(cgiReqId id) const {
  return std::any_of(reqPool.begin(), reqPool.end(), [id](const auto& e) { return e.id == id; });
}

// A new id for a request that drew a pending one; none only when every id
// is pending.
std::optional<cgiReqId> cgiReqHandlerType::freshId() {
  cgiReqId id = 0;
  // This makes sixteen random draws, then scans linearly from the last draw. Because ++id wraps at
  // 16 bits, the scan covers all 65536 ids; for example, a pending 0xffff is followed by 0x0000.
  for (int i = 0; i < 16; ++i) {
    id = static_cast<cgiReqId>(opts_.random() & 0xffff);
    if (!isPending(id)) return id;
  }
  for (std::uint32_t n = 0; n <= 0xffff; ++n, ++id) {
    if (!isPending(id)) return id;
  }
  return std::nullopt;
}

void cgiReqHandlerType::reqPoolAdd(cgiReqPoolEntry e) {
  if (isPending(e.id)) {
    auto id = freshId();
    if (!id) return;
    e.id = *id;
  }
  reqPool.push_back(std::move(e));
  reqPoolSend();
}

void cgiReqHandlerType::reqPoolSend() {
  for (size_t i = 0; i < reqPool.size();) {
    cgiReqPoolEntry& e = reqPool[i];
    // A request never written is always due; otherwise it is due once retryInterval has passed
    // since its last write.
    bool due = e.sendCount == 0 || opts_.clock->now() - e.lastRetryAt >= opts_.retryInterval;
    if (!due) {
      ++i;
    } else if (!e.cb) {
      doSendReq(e);
      reqPool.erase(reqPool.begin() + static_cast<std::ptrdiff_t>(i));
      i = 0;
    } else if (e.sendCount >= opts_.maxSendCount) {
      // handleError clears the whole pool, so the scan must stop here.
      handleError(Error("too many req. retries"));
      return;
    } else {
      doSendReq(e);  // a failed write counts as a write
      ++e.sendCount;
      e.lastRetryAt = opts_.clock->now();
      ++i;
    }
  }
}

Error cgiReqHandlerType::doSendReq(const cgiReqPoolEntry& e) {
  cgiReqLine line = encodeCgiReq(e.cgi, e.id, e.data);
  if (line.err) return line.err;
  SessionPort* port = port_;
  if (!port) return noConnectionErr();
  return port->writeText(line.text);
}

void cgiReqHandlerType::handleResp(const std::string& msg) {
  JsonReader r;
  Error err = r.parse(msg);
  cgiReqId id = 0;  // a missing "id" answers id 0
  if (!err && r.root().type() != JsonType::object) err = Error("resp: not a JSON object");
  if (!err) {
    r.rootObject().get("id", id);
    err = r.error();
  }
  if (err) {
    handleError(err);
    return;
  }
  auto it =
      std::find_if(reqPool.begin(), reqPool.end(), [id](const auto& e) { return e.id == id; });
  if (it == reqPool.end()) return;  // given up, flushed, or answered already
  if (it->cb) {
    // The task gets its own copy of the callback, which stays valid after the entry is erased.
    startTask("cgi-resp", [cb = it->cb, msg] { cb(msg); });
  }
  reqPool.erase(it);
}

void cgiReqHandlerType::handleError(const Error& err) {
  opts_.log(err.text());
  reqPool.clear();
  if (SessionPort* port = port_) port->reconnectIfNeeded();
}

Clock::TimePoint cgiReqHandlerType::oldestRetryAt() const {
  auto it = std::min_element(reqPool.begin(), reqPool.end(), [](const auto& a, const auto& b) {
    return a.lastRetryAt < b.lastRetryAt;
  });
  // The caller checks that the pool is non-empty first, since on an empty pool min_element would
  // return end().
  return it->lastRetryAt;
}

}  // namespace kvn
