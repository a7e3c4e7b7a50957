#pragma once
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace kvn {

// Starts fn on a detached thread named `name` (cut to 15 bytes, the limit
// of thread names), so debuggers and `top -H` show who is who.
void startTask(std::string_view name, std::function<void()> fn);

// The same for a task that its owner ends: destroying the thread asks fn to
// stop, through its token, and waits for it.
std::jthread startStoppableTask(std::string_view name, std::function<void(std::stop_token)> fn);

}  // namespace kvn
