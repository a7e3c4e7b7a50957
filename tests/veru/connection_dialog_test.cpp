#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/session_fixture.h"
#include "veru/connection.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::SessionFixture;

// Loading dialogs that remember whether they are on screen. The first one's
// show is held up until it is hidden (or a short bound), as when the
// showing task loses the processor right before it.
class SlowFirstShow : public Dialogs {
 public:
  struct Loading : LoadingDialogHandle {
    SlowFirstShow* owner;
    bool first;
    Loading(SlowFirstShow* o, bool f) : owner(o), first(f) {}
    void show() override {
      std::unique_lock l(owner->m);
      if (first) {
        owner->firstShowEntered = true;
        owner->cv.notify_all();
        owner->cv.wait_for(l, 300ms, [&] { return !visible && hiddenOnce; });
      }
      visible = true;
    }
    void hide() override {
      std::lock_guard g(owner->m);
      visible = false;
      hiddenOnce = true;
      owner->cv.notify_all();
    }
    void setOnClosed(std::function<void()>) override {}
    bool visible = false, hiddenOnce = false;
  };

  std::shared_ptr<DialogHandle> showInfo(const std::string&, const std::string&,
                                         std::function<void()>) override {
    return std::make_shared<Loading>(this, false);
  }
  std::shared_ptr<DialogHandle> showConfirm(const std::string&, const std::string&,
                                            std::function<void(bool)>) override {
    return std::make_shared<Loading>(this, false);
  }
  std::shared_ptr<LoadingDialogHandle> newLoading(const std::string&) override {
    std::lock_guard g(m);
    auto d = std::make_shared<Loading>(this, made.empty());
    made.push_back(d);
    return d;
  }

  std::mutex m;
  std::condition_variable cv;
  bool firstShowEntered = false;
  std::vector<std::shared_ptr<Loading>> made;
};

TEST(ConnectingDialog, ANewerAttemptHidesTheOlderOnesForGood) {
  SessionFixture f;
  SlowFirstShow d;
  setDialogs(&d);
  // Not a UID: the lookup ends before any request, so only the dialogs act.
  std::thread older([&] { f.conn->activate("not-a-uid", false); });
  {
    std::unique_lock l(d.m);
    d.cv.wait(l, [&] { return d.firstShowEntered; });
  }
  std::thread newer([&] { f.conn->activate("also-not-a-uid", false); });
  older.join();
  newer.join();
  setDialogs(&f.dialogs);
  std::lock_guard g(d.m);
  ASSERT_EQ(d.made.size(), 2u);
  EXPECT_FALSE(d.made[0]->visible);
}

}  // namespace
}  // namespace kvn
