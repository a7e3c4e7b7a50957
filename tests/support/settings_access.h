// What tests look at inside a settings store.
#pragma once

#include "veru/settings.h"

namespace kvn {

struct settingsTestAccess {
  // Whether anyone holds the store's mutex at this moment.
  static bool mutexIsFree(settingsType& s) {
    if (!s.mutex.try_lock()) return false;
    s.mutex.unlock();
    return true;
  }
};

}  // namespace kvn
