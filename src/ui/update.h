#pragma once
#include <string>

namespace kvn {

// Asks the update service for a newer release, on a task of its own.
void versionCheck();

// The -U hand-over: this program copies itself over dst and starts it.
void versionUpdateFile(const std::string& dst);

}  // namespace kvn
