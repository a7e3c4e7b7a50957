// The push-to-talk state over the connect page's callbacks: hold-to-talk,
// lock mode and the disabled control.
#include "audio/ptt_state.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvn {
namespace {

struct Counting : pttState {
  bool lockMode = false;
  int disabledTaps = 0, refreshes = 0;
  Counting()
      : pttState([this] { return lockMode ? !Down.load() : true; }, [this] { return !lockMode; },
                 [this] { ++disabledTaps; }) {}
  void Refresh() override { ++refreshes; }
};

enum Event { press, release, enable, disable };

struct Step {
  Event e;
  bool down;  // Down afterwards
};

struct Case {
  const char* name;
  bool lockMode, startDisabled;
  std::vector<Step> steps;
  int disabledTaps;
};

class PTTStates : public ::testing::TestWithParam<Case> {};

TEST_P(PTTStates, DownFollowsTheEvents) {
  Counting b;
  b.lockMode = GetParam().lockMode;
  if (GetParam().startDisabled) b.Disable();
  int i = 0;
  for (const Step& s : GetParam().steps) {
    switch (s.e) {
      case press:
        b.MouseDown();
        break;
      case release:
        b.MouseUp();
        break;
      case enable:
        b.Enable();
        break;
      case disable:
        b.Disable();
        break;
    }
    EXPECT_EQ(b.Down.load(), s.down) << "step " << i++;
  }
  EXPECT_EQ(b.disabledTaps, GetParam().disabledTaps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PTTStates,
    ::testing::Values(
        Case{"Hold",
             false,
             false,
             {{press, true}, {release, false}, {press, true}, {release, false}},
             0},
        Case{"Lock",
             true,
             false,
             {{press, true}, {release, true}, {press, false}, {release, false}},
             0},
        Case{"Disabled", false, true, {{press, false}, {release, false}, {press, false}}, 1},
        Case{"DisableWhileDown",
             false,
             false,
             {{press, true}, {disable, false}, {release, false}, {enable, false}, {release, false}},
             1},
        Case{"DisableWhileLatched",
             true,
             false,
             {{press, true}, {release, true}, {disable, false}, {enable, false}, {press, true}},
             0},
        Case{"LockEnabledLater", true, true, {{press, false}, {enable, false}, {press, true}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PTTState, EveryChangeIsRedrawn) {
  Counting b;
  b.MouseDown();
  b.MouseUp();
  b.Disable();
  b.Enable();
  EXPECT_EQ(b.refreshes, 4);
  b.lockMode = true;
  b.MouseDown();
  b.MouseUp();  // latched: nothing changes, nothing to redraw
  EXPECT_EQ(b.refreshes, 5);
  EXPECT_TRUE(b.Down);
  EXPECT_FALSE(b.Disabled());
}

// A Disable from a device-link task that lands while a press is being
// handled, after its check of disabled and before Down is stored: the
// control stays released, and the next Enable transmits nothing.
TEST(PTTState, ADisableDuringAPressLeavesNothingDown) {
  for (bool lockMode : {false, true}) {
    SCOPED_TRACE(lockMode ? "lock mode" : "hold");
    bool raced = false;
    // The interleaving, forced: the press's OnDown runs the Disable.
    pttState b(
        [&] {
          if (!std::exchange(raced, true)) b.Disable();
          return lockMode ? !b.Down.load() : true;
        },
        [&] { return !lockMode; }, [] {});
    b.MouseDown();
    EXPECT_TRUE(b.Disabled());
    EXPECT_FALSE(b.Down.load());
    b.Enable();
    EXPECT_FALSE(b.Down.load());
    EXPECT_FALSE(b.transmitting()) << "transmits with nothing held";
  }
}

// The same race on two real threads, a press on one and a Disable on the
// other, again and again: whatever their order, a disabled control is
// never Down.
TEST(PTTState, PressAndDisableOnTwoThreads) {
  constexpr int tries = 20000;
  pttState b([] { return true; }, [] { return true; }, [] {});
  std::barrier sync(2);
  std::thread presser([&] {
    for (int i = 0; i < tries; ++i) {
      sync.arrive_and_wait();
      b.MouseDown();
      sync.arrive_and_wait();
    }
  });
  int leftDown = 0;
  for (int i = 0; i < tries; ++i) {
    b.Enable();
    sync.arrive_and_wait();
    b.Disable();
    sync.arrive_and_wait();
    if (b.Down.load()) {
      ++leftDown;
      b.Down = false;
    }
  }
  presser.join();
  EXPECT_EQ(leftDown, 0) << "of " << tries;
}

}  // namespace
}  // namespace kvn
