/*
 * Wraps thread creation so that each new thread first names itself, with the name cut to 15 bytes,
 * and then runs fn. startTask detaches the thread, while startStoppableTask returns a jthread
 * whose stop token is passed to fn.
 */
#include "platform/task.h"

#include <pthread.h>

#include <string>
#include <thread>

namespace kvn {

namespace {

void nameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

void startTask(std::string_view name, std::function<void()> fn) {
  std::string shortName(name.substr(0, 15));
  std::thread([shortName, fn = std::move(fn)] {
    nameThisThread(shortName);
    fn();
  }).detach();
}

std::jthread startStoppableTask(std::string_view name, std::function<void(std::stop_token)> fn) {
  std::string shortName(name.substr(0, 15));
  return std::jthread([shortName, fn = std::move(fn)](std::stop_token stop) {
    nameThisThread(shortName);
    fn(stop);
  });
}

}  // namespace kvn
