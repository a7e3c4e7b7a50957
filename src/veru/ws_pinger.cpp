/*
 * Runs one background task that writes a ping on a repeating ticker and, if no pong arrives before
 * a one-shot time-out armed by the first unanswered ping, logs the error, stops both timers and
 * asks the port for its reconnect check. init starts the task on its first call; later calls hand
 * a restart to the task, which resets the time-out and restarts the ticker. The restart queue, the
 * pong signal and both timers share one waker, so the loop sleeps until any of them has something
 * or a stop is requested.
 */
#include "veru/ws_pinger.h"

#include "platform/log.h"
#include "platform/task.h"

namespace kvn {

wsPinger::wsPinger(SessionPort& port, wsPingerOptions opts)
    : port_(port), opts_(std::move(opts)), waker_(*opts_.clock) {
  if (!opts_.log) opts_.log = [](std::string_view text) { logLine(text); };
}

wsPinger::~wsPinger() {
  {
    MutexLock g(startMutex_);
    // Never started: no task exists to count done_ down, so waiting on it would block forever.
    if (!started_) return;
  }
  stop_.request_stop();
  restartChan.close();
  done_.wait();
}

void wsPinger::init() {
  {
    MutexLock g(startMutex_);
    if (!started_) {
      started_ = true;
      startTask("ws-pinger", [this] {
        run(stop_.get_token());
        done_.count_down();
      });
      return;
    }
  }
  restartChan.send(true);
}

void wsPinger::gotPong(std::string_view) {
  gotPongChan.raise();
}

void wsPinger::run(std::stop_token stop) {
  pingTicker.startEvery(opts_.pingInterval);
  timeoutTimer.stop();
  timeoutTimerIsRunning = false;
  while (!stop.stop_requested()) {
    // Checked in priority order: a pending restart is taken before any pong or timer fire, and
    // each pass handles at most one event.
    if (restartChan.tryTake()) {
      reinitTimers();
      pingTicker.startEvery(opts_.pingInterval);
    } else if (gotPongChan.take()) {
      timeoutTimer.stop();
      timeoutTimerIsRunning = false;
    } else if (pingTicker.takeFire()) {
      ping();
    } else if (timeoutTimer.takeFire()) {
      handleError(Error("ws ping timeout"));
    } else {
      // Nothing pending: sleep with no deadline until a queue, signal or timer wakes the waker, or
      // the stop token is triggered.
      waker_.wait(Clock::never(), stop);
    }
  }
}

void wsPinger::ping() {
  Error err = port_.writePing();
  if (err == noConnectionErr()) return;  // between sessions: nothing to watch
  if (err) {
    handleError(err);
    return;
  }
  // Later pings neither re-arm nor extend a running time-out.
  if (!timeoutTimerIsRunning) {
    timeoutTimer.startOnce(opts_.pingTimeoutInterval);
    timeoutTimerIsRunning = true;
  }
}

void wsPinger::reinitTimers() {
  timeoutTimer.stop();
  timeoutTimerIsRunning = false;
  pingTicker.stop();
}

// Both timers stay stopped until the next connection's set-up restarts them.
void wsPinger::handleError(const Error& err) {
  opts_.log(err.text());
  reinitTimers();
  port_.reconnectIfNeeded();
}

}  // namespace kvn
