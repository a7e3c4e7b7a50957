/*
 * Checks that startTask runs its function on a thread named after the task, reading the name from
 * inside that thread.
 */
#include "platform/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

namespace kvn {
namespace {

std::string nameOfTask(const std::string& name) {
  std::promise<std::string> seen;
  startTask(name, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen.set_value(buf);
  });
  // Blocks until the task has run and reported its thread name.
  return seen.get_future().get();
}

TEST(Task, RunsOnAThreadWithItsName) {
  EXPECT_EQ(nameOfTask("reqPool"), "reqPool");
  EXPECT_EQ(nameOfTask("fifteen-chars-x"), "fifteen-chars-x");
  // Linux thread names hold at most 15 bytes, so longer names are cut there.
  EXPECT_EQ(nameOfTask("a-much-longer-task-name"), "a-much-longer-t");
}

}  // namespace
}  // namespace kvn
