// kvn-sim's mDNS flags, and its refusal to multicast outside a private
// network namespace. Nothing here opens an mDNS socket.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/mdns_responder.h"
#include "sim/options.h"
#include "sim/simulator.h"

namespace kvn::sim {
namespace {

TEST(MdnsOptions, FlagsAndFaults) {
  // mDNS stays off when no flag asks for it.
  EXPECT_FALSE(parseSimArgs({}).options.mdns) << "never unless asked for";
  ParsedSimArgs p =
      parseSimArgs({"--mdns", "--mdns-check-port=8080", "--mdns-fault=5E1F0A01:silent",
                    "--mdns-fault=5E1F0B02:partial", "--mdns-fault=5E1F0E03:wrong-name",
                    "--mdns-fault=5E1F0E04:wrong-txt"});
  ASSERT_EQ(p.error, "");
  EXPECT_TRUE(p.options.mdns);
  EXPECT_EQ(p.options.mdnsCheckPort, 8080);
  using F = MdnsFault;
  // Faults are kept as UID and fault pairs in command-line order, with wrong-name mapped to
  // wrongName and wrong-txt to wrongTxt.
  std::vector<std::pair<std::string, MdnsFault>> want = {{"5E1F0A01", F::silent},
                                                         {"5E1F0B02", F::partial},
                                                         {"5E1F0E03", F::wrongName},
                                                         {"5E1F0E04", F::wrongTxt}};
  EXPECT_EQ(p.options.mdnsFaults, want);
  // Refused: a value on --mdns, a fault without a kind, an unknown UID, an unknown kind, and check
  // port 0.
  for (std::string bad : {"--mdns=1", "--mdns-fault=5E1F0A01", "--mdns-fault=00000000:silent",
                          "--mdns-fault=5E1F0A01:loud", "--mdns-check-port=0"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(parseSimArgs({bad}).error, "");
  }
}

TEST(MdnsOptions, InstancesOfTheSimulatedDevices) {
  std::vector<SimDevice> ds = defaultDevices();
  // The kind follows the product family, so both zne products give "zne".
  const char* kinds[] = {"znw", "znb", "zne", "zne"};
  for (size_t i = 0; i < ds.size(); i++) {
    MdnsInstance in = mdnsInstanceFor(ds[i], "127.0.1.1", "", 80);
    EXPECT_EQ(in.kind, kinds[i]);
    // The instance name is a fixed prefix, the hex from its fifth character on, then the service
    // type with the kind.
    EXPECT_EQ(in.instanceName(), "Zephnode-a0b1" + std::string(in.hex.substr(4)) + "._kvn-" +
                                     kinds[i] + "._tcp.local.");
    in.fault = MdnsFault::wrongName;
    // With the wrongName fault, the name no longer contains the hex at all.
    EXPECT_EQ(in.instanceName().find(in.hex), std::string::npos);
  }
}

TEST(MdnsOptions, RefusedOutsideAPrivateNamespace) {
  std::string why;
  // Skipped where only lo exists, because the refusal can only be seen on a host that has another
  // interface.
  if (onlyLoopbackInterface(&why)) GTEST_SKIP() << "only lo here";
  SimOptions o;
  o.locator = {"127.0.0.1", 0};
  o.devicePort = 0;
  o.mdns = true;
  o.mdnsCheckPort = 0;
  // Building the Simulator with mdns on throws, instead of starting to multicast.
  EXPECT_THROW(Simulator{o}, std::runtime_error);
}

}  // namespace
}  // namespace kvn::sim
