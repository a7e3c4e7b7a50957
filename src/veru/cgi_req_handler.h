#pragma once
// The request pool: every request to the device goes out through it, is
// matched to its "resp" message by id, and is written again while no reply
// comes, up to three writes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/concurrency.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "veru/session_port.h"

namespace kvn {

using cgiReqId = std::uint16_t;
// Receives the whole "resp" message, raw, on a task of its own.
using respReceivedCbFunc = std::function<void(const std::string& msg)>;
// Writes a "post"'s data record as one JSON object; empty makes a "get".
using cgiReqData = std::function<void(JsonWriter&)>;

struct cgiReqPoolEntry {
  std::string cgi;
  cgiReqData data;
  cgiReqId id = 0;
  respReceivedCbFunc cb;
  Clock::TimePoint lastRetryAt;  // when made, then when last written
  int sendCount = 0;
};

inline constexpr Clock::Duration cgiReqRetryInterval = std::chrono::seconds(3);
inline constexpr int cgiReqMaxSendCount = 3;

struct cgiReqHandlerOptions {
  Clock* clock = &realClock();
  Clock::Duration retryInterval = cgiReqRetryInterval;
  int maxSendCount = cgiReqMaxSendCount;
  // Called from any task at once; the id is its low 16 bits. Default: a
  // generator seeded from the system's entropy source.
  std::function<std::uint32_t()> random;
  // Default: logLine.
  std::function<void(std::string_view)> log;
};

// The request line as written on the WebSocket, line feed included.
struct cgiReqLine {
  std::string text;
  Error err;  // the data record could not be encoded
};
cgiReqLine encodeCgiReq(const std::string& cgi, cgiReqId id, const cgiReqData& data);

// Thread safety: the pool is the task's alone; requests, replies and the
// flush reach it through hand-overs that have their own locks. flushMutex_
// orders the flush against the task's takes and is held over no wait; a
// sender waits for the task to take its request with no lock of this
// object held, and never with the connection's mutex held.
class cgiReqHandlerType {
 public:
  // port may be set later (setPort); until then every write fails with
  // noConnectionErr() and the reconnect check does nothing.
  explicit cgiReqHandlerType(SessionPort* port = nullptr, cgiReqHandlerOptions opts = {});
  // Stops the pool task (instances made by tests); the global is never destroyed.
  ~cgiReqHandlerType();
  cgiReqHandlerType(const cgiReqHandlerType&) = delete;
  cgiReqHandlerType& operator=(const cgiReqHandlerType&) = delete;

  void setPort(SessionPort* port);

  // Starts the pool the first time; later calls do nothing.
  void init();
  // Drops every pending request without its callback. Never waits, so it
  // may be called with the connection's mutex held or from the pool task.
  void deinit();
  // Returns once the pool task has taken the request. Never call it with
  // the connection's mutex held.
  void sendReq(std::string cgi, respReceivedCbFunc cb, cgiReqData data = {});
  // A "resp" message from the read loop; returns once the pool task has
  // taken it. Dropped when the pool has not started (nothing can be pending).
  void gotResp(std::string msg);

  // Callers of sendReq waiting for the pool task to take their request.
  size_t waitingAdds() const { return reqPoolAddChan.waitingSenders(); }

 private:
  struct Taken {
    bool flush = false;
    std::optional<std::string> resp;
    std::optional<cgiReqPoolEntry> add;
  };
  void start();
  void reqPoolProcessor(std::stop_token stop);
  void waitAndHandle(Timer& retry, std::stop_token stop);
  bool takeFlush();
  Taken poll();
  void reqPoolAdd(cgiReqPoolEntry e);
  void reqPoolSend();
  Error doSendReq(const cgiReqPoolEntry& e);
  void handleResp(const std::string& msg);
  void handleError(const Error& err);
  bool isPending(cgiReqId id) const;
  std::optional<cgiReqId> freshId();
  Clock::TimePoint oldestRetryAt() const;

  cgiReqHandlerOptions opts_;
  std::atomic<SessionPort*> port_;

  Waker waker_;
  // Held across taking the flush signal and a hand-over, and across raising
  // the flush, so a flush raised before a take is always carried out first.
  // Never held while anything waits.
  Mutex flushMutex_;
  Signal deinitChan{&waker_};
  HandoverQueue<cgiReqPoolEntry> reqPoolAddChan{&waker_};
  HandoverQueue<std::string> reqPoolGotRespChan{&waker_};
  std::vector<cgiReqPoolEntry> reqPool;  // the pool task's alone

  std::once_flag startOnce_;
  std::atomic<bool> started_{false};
  std::stop_source stop_;
  std::latch done_{1};
};

// The process's pool; never destroyed. The connection sets its port.
cgiReqHandlerType& cgiReqHandler();

}  // namespace kvn
