#pragma once
#include <functional>
#include <string_view>

namespace kvn {

// Starts fn on a detached thread named `name` (cut to 15 bytes, the limit
// of thread names), so debuggers and `top -H` show who is who.
void startTask(std::string_view name, std::function<void()> fn);

}  // namespace kvn
