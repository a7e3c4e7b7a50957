#include "platform/task.h"

#include <pthread.h>

#include <string>
#include <thread>

namespace kvn {

void startTask(std::string_view name, std::function<void()> fn) {
  std::string shortName(name.substr(0, 15));
  std::thread([shortName, fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), shortName.c_str());
    fn();
  }).detach();
}

}  // namespace kvn
