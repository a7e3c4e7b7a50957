// The push-to-talk state over its owner's callbacks: what their answers do
// to Down, and the disabled control.
#include "audio/ptt_state.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvn {
namespace {

// The owner's callbacks as a script: what OnDown and OnUp answer, and how
// often each of the three was asked.
struct Scripted : pttState {
  bool downAnswer = true, upAnswer = true;
  int downs = 0, ups = 0, disabledTaps = 0, refreshes = 0;
  Scripted()
      : pttState([this] { return ++downs, downAnswer; }, [this] { return ++ups, upAnswer; },
                 [this] { ++disabledTaps; }) {}
  void Refresh() override { ++refreshes; }
};

enum Event { press, release, enable, disable };

struct Step {
  Event e;
  bool answer;  // what the callback of a press or release gives
  bool down;    // Down afterwards
};

struct Case {
  const char* name;
  bool startDisabled;
  std::vector<Step> steps;
  int downs, ups, disabledTaps;  // callbacks run
};

class PTTStates : public ::testing::TestWithParam<Case> {};

// OnDown's answer becomes Down; OnUp's true clears it and false leaves it;
// a disabled control asks neither and reports its releases alone.
TEST_P(PTTStates, DownFollowsTheCallbacksAnswers) {
  Scripted b;
  if (GetParam().startDisabled) b.Disable();
  int i = 0;
  for (const Step& s : GetParam().steps) {
    switch (s.e) {
      case press:
        b.downAnswer = s.answer;
        b.MouseDown();
        break;
      case release:
        b.upAnswer = s.answer;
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
  EXPECT_EQ(b.downs, GetParam().downs);
  EXPECT_EQ(b.ups, GetParam().ups);
  EXPECT_EQ(b.disabledTaps, GetParam().disabledTaps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PTTStates,
    ::testing::Values(
        Case{"Hold",
             false,
             {{press, true, true},
              {release, true, false},
              {press, true, true},
              {release, true, false}},
             2,
             2,
             0},
        Case{"Latch",
             false,
             {{press, true, true},
              {release, false, true},
              {press, false, false},
              {release, false, false}},
             2,
             2,
             0},
        Case{"PressAnsweredFalse", false, {{press, false, false}, {release, true, false}}, 1, 1, 0},
        Case{"Disabled",
             true,
             {{press, true, false}, {release, true, false}, {press, true, false}},
             0,
             0,
             1},
        // A disabled control never transmits: Disable ends a press or a latch.
        Case{"DisableWhileDown",
             false,
             {{press, true, true},
              {disable, false, false},
              {release, true, false},
              {enable, false, false},
              {release, true, false}},
             1,
             1,
             1},
        Case{"DisableWhileLatched",
             false,
             {{press, true, true},
              {release, false, true},
              {disable, false, false},
              {enable, false, false},
              {press, true, true}},
             2,
             1,
             0},
        Case{"EnabledLater",
             true,
             {{press, true, false}, {enable, false, false}, {press, true, true}},
             1,
             0,
             0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PTTState, EveryChangeIsRedrawn) {
  Scripted b;
  b.MouseDown();
  b.MouseUp();
  b.Disable();
  b.Enable();
  EXPECT_EQ(b.refreshes, 4);
  b.upAnswer = false;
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
