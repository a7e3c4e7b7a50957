// The session's read loop without the window: device messages ("state",
// "calllog", "callupdate", "csd", "ta") read from a connection, decoded and
// dispatched through the real handlers into the session's state, the call
// log and the callsign database. items_per_second is messages a second of
// the read loop's CPU time; "wall" the same in elapsed time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/json.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"

namespace {

using namespace kvn;
using Steady = std::chrono::steady_clock;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A connection whose incoming messages come in batches handed over by the
// benchmark; the time from a hand-over until the read loop asks for the
// message after the batch is what the batch took. Pings are answered.
class FeedWs : public WebSocket {
 public:
  struct Took {
    double wall;  // seconds from the hand-over to the end
    double cpu;   // the read loop's own CPU seconds, whatever else runs
  };
  Took run(const std::vector<std::string>& msgs) {
    std::unique_lock l(m_);
    batch_ = &msgs;
    done_ = false;
    start_ = Steady::now();
    cv_.notify_all();
    cv_.wait(l, [&] { return done_; });
    return {std::chrono::duration<double>(end_ - start_).count(), cpuEnd_ - cpuStart_};
  }

  WsReadResult read() override {
    if (pongDue_.exchange(false) && onPong_) onPong_({});
    if (replies_.load()) {
      std::lock_guard g(m_);
      if (!pending_.empty()) {
        WsReadResult r;
        r.message = {false, std::move(pending_.front())};
        pending_.erase(pending_.begin());
        replies_ = pending_.size();
        return r;
      }
    }
    if (!cur_ || next_ == cur_->size()) {
      takeBatch();
      if (replies_.load()) return read();
    }
    if (!cur_) {
      WsReadResult r;
      r.error = Error("connection closed");
      return r;
    }
    WsReadResult r;
    r.message = {false, (*cur_)[next_++]};
    return r;
  }
  // The device answers every request at once: the firmware check passes
  // and the requests after it get empty records.
  Error writeText(std::string_view text) override {
    std::int64_t id = 0;
    std::string cgi;
    readJsonObject(text, [&](const JsonObject& o) {
      o.get("id", id);
      o.get("cgi", cgi);
    });
    const std::string resp = cgi == "check" ? R"({"fwver":27})" : "{}";
    std::lock_guard g(m_);
    pending_.push_back(R"({"type":"resp","id":)" + std::to_string(id) + R"(,"resp":)" + resp + "}");
    replies_ = pending_.size();
    ++answered_;
    cv_.notify_all();
    return {};
  }
  // Waits until n requests are answered and their replies read.
  void waitForReplies(int n) {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return answered_ >= n; });
    l.unlock();
    while (replies_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Error writeBinary(std::span<const uint8_t>) override { return {}; }
  Error ping(std::string_view) override {
    pongDue_ = true;
    return {};
  }
  void setPongHandler(std::function<void(std::string_view)> h) override { onPong_ = std::move(h); }
  void close() override {
    std::lock_guard g(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void takeBatch() {
    std::unique_lock l(m_);
    if (cur_) {
      end_ = Steady::now();
      cpuEnd_ = threadCpuSeconds();
      done_ = true;
      batch_ = cur_ = nullptr;
      cv_.notify_all();
    }
    cv_.wait(l, [&] { return closed_ || batch_ || !pending_.empty(); });
    if (!pending_.empty()) return;  // read() takes the replies first
    cur_ = closed_ ? nullptr : batch_;
    next_ = 0;
    cpuStart_ = threadCpuSeconds();
  }

  std::mutex m_;
  std::condition_variable cv_;
  const std::vector<std::string>* batch_ = nullptr;  // under m_
  bool done_ = false, closed_ = false;               // under m_
  Steady::time_point start_, end_;                   // under m_
  double cpuStart_ = 0, cpuEnd_ = 0;                 // under m_
  // The read loop's own.
  const std::vector<std::string>* cur_ = nullptr;
  size_t next_ = 0;
  std::atomic<bool> pongDue_{false};
  std::vector<std::string> pending_;  // replies, under m_
  std::atomic<size_t> replies_{0};    // pending_.size()
  int answered_ = 0;                  // under m_
  std::function<void(std::string_view)> onPong_;
};

constexpr int kStations = 40;
constexpr int kFirstStation = 3100100;

std::string stationCsd(int i) {
  return R"({"type":"csd","id_type":"dmr","id":)" + std::to_string(kFirstStation + i) +
         R"(,"callsign":"N)" + std::to_string(i) + R"(ABC","name":"Station )" + std::to_string(i) +
         R"("})";
}

std::string callJson(const std::string& id, int station) {
  const auto now = std::to_string(std::time(nullptr));
  // An ongoing (0x8) DMR (0x800) group call from the network to talkgroup 91.
  return R"({"type":"calllog","id":")" + id + R"(","ts":)" + now + R"(,"started_ts":)" + now +
         R"(,"dst":"91","src":")" + std::to_string(kFirstStation + station % kStations) +
         R"(","entrytype":2056,"duration":1.5,"ber":0.25,"loss":0,"rssi":-80})";
}

// The session: a connection on a FeedWs, its call log online with the
// stations announced, and one call going on ("current").
struct Session {
  test::TempDir dir;
  test::FakeCredentialStore creds;
  settingsType* settings;
  devicesType* reg;
  cgiReqHandlerType* pool;
  connectionType* conn;
  std::shared_ptr<FeedWs> ws = std::make_shared<FeedWs>();

  Session() {
    const std::string folder = dir.path();
    settings = new settingsType([folder] { return FolderResult{folder, {}}; }, creds);
    settings->load();
    reg = new devicesType(*settings, {});
    pool = new cgiReqHandlerType();
    connectionOptions o;
    o.devices = reg;
    o.reqHandler = pool;
    o.log = [](std::string_view) {};
    o.dialer = [this](const std::string&, const WsDialOptions&) {
      return WsDialResult{WsFailure::None, {}, 0, ws};
    };
    conn = new connectionType(o);
    pool->setPort(conn);
    sessionHooks h;
    h.flushCsd = [] { csd().flush(); };
    h.setOnline = [](bool online) { callLog().setOnline(online); };
    conn->setHooks(h);
    conn->wsConnect("127.0.0.1:1", "bench", [](Error) {});
    // "check", then "webaudio", "cpsettings" and "micsettings".
    ws->waitForReplies(4);
    announceStations();
    ws->run({R"({"type":"calllogend"})"});
  }
  void announceStations() {
    std::vector<std::string> msgs;
    for (int i = 0; i < kStations; ++i) msgs.push_back(stationCsd(i));
    ws->run(msgs);
  }
  void current() { ws->run({callJson("current", 0)}); }
};

Session& session() {
  static auto* s = new Session;
  return *s;
}

constexpr int kBatch = 5000;

// The iteration time is the read loop's CPU time, which a loaded machine
// does not stretch; "wall" gives messages per second of elapsed time.
template <class Make>
void runBatches(benchmark::State& st, Make make) {
  Session& s = session();
  int batch = 0;
  double wall = 0;
  for (auto _ : st) {
    std::vector<std::string> msgs;
    msgs.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) msgs.push_back(make(batch * kBatch + i));
    ++batch;
    const FeedWs::Took t = s.ws->run(msgs);
    st.SetIterationTime(t.cpu);
    wall += t.wall;
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
  st.counters["wall"] = double(st.iterations()) * kBatch / wall;
}

void State(benchmark::State& st) {
  // 1 to 15: no reboot or power-down, which would close the page.
  runBatches(
      st, [](int n) { return R"({"type":"state","state":)" + std::to_string(1 + n % 15) + "}"; });
}

void CallUpdate(benchmark::State& st) {
  session().current();
  runBatches(st, [](int n) {
    return R"({"type":"callupdate","id":"current","bit_errors":)" + std::to_string(n % 7) +
           R"(,"lost":)" + std::to_string(n % 3) + R"(,"rssi":-)" + std::to_string(70 + n % 20) +
           "}";
  });
}

void NewCallLogRecord(benchmark::State& st) {
  runBatches(st, [](int n) { return callJson("call" + std::to_string(n), n); });
}

void CallLogSameCall(benchmark::State& st) {
  session().current();
  runBatches(st, [](int n) { return callJson("current", n); });
}

void Csd(benchmark::State& st) {
  // More stations than the database keeps: entries come and go.
  runBatches(st, [](int n) { return stationCsd(n % 200); });
  session().announceStations();
}

void TalkerAlias(benchmark::State& st) {
  session().current();
  runBatches(st, [](int n) {
    return R"({"type":"ta","id":"current","ta":"N)" + std::to_string(n % kStations) + R"(ABC"})";
  });
}

BENCHMARK(State)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CallUpdate)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(NewCallLogRecord)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CallLogSameCall)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Csd)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TalkerAlias)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(session().dir.path());
  // The session's tasks still run: no destructor may run under them.
  std::fflush(stdout);
  std::_Exit(0);
}
