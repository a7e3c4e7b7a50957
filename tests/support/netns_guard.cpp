/*
 * Lets tests check that their network namespace holds nothing but loopback, and run code in a
 * fresh namespace with a veth pair, which is set up with the ip and sysctl tools through the
 * shell.
 */
#include "support/netns_guard.h"

#include <net/if.h>
#include <sched.h>

#include <cstdio>
#include <string_view>
#include <thread>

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

std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return "popen failed";
  char buf[256];
  while (fgets(buf, sizeof buf, f)) out += buf;
  return pclose(f) == 0 ? std::string() : "`" + cmd + "`: " + out;
}

std::string inVethNamespace(const std::function<void()>& fn) {
  std::string why;
  // unshare moves only the calling thread into the new namespace, so the test's own thread stays
  // where it was; the commands and fn run on this thread and so inside the new namespace.
  std::thread side([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = "unshare: no privileges for a network namespace";
      return;
    }
    // The sysctl runs first so that the veth interfaces created after it take the default without
    // duplicate-address detection.
    for (const char* cmd : {"sysctl -qw net.ipv6.conf.default.accept_dad=0",
                            "ip link add kvn0 type veth peer name kvn1", "ip link set kvn1 up",
                            "ip link set kvn0 up"}) {
      why = runCommand(cmd);
      if (!why.empty()) return;
    }
    fn();
  });
  side.join();
  return why;
}

}  // namespace kvn::test
