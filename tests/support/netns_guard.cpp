#include "support/netns_guard.h"

#include <net/if.h>

#include <string_view>

namespace kvn::test {

bool onlyLoopback(std::string* why) {
  struct if_nameindex* list = if_nameindex();
  if (!list) {
    *why = "cannot list interfaces";
    return false;
  }
  bool ok = true;
  for (struct if_nameindex* i = list; i->if_index != 0; i++) {
    if (std::string_view(i->if_name) != "lo") {
      ok = false;
      *why = std::string("interface ") + i->if_name + " is present";
    }
  }
  if_freenameindex(list);
  return ok;
}

}  // namespace kvn::test
