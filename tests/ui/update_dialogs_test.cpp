// The self-update's dialogs in the real window: the offer, the download's
// progress bar up to its end, "Cancel", and an update error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/update_images.h"
#include "support/app_screen.h"
#include "support/gui_screen.h"
#include "support/recording_dialogs.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/screen.h"
#include "ui/kit/text.h"
#include "ui/update.h"

namespace kvn {
namespace {

using test::buttonIn;
using test::clickOn;
using test::findIn;
using test::pumpUntil;
using test::textsIn;

// Fixture for a real selfUpdateType drawn in the shared app screen and fetching from a local
// UpdateImageServer. The open and exit hooks run on the update's task threads, so they only record
// their calls under mutex, and exitCalls reads them back the same way.
class UpdateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::appScreen();
    // appScreen gives null when there is no display; the assertion stops the test before s is
    // used.
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    test::freshContent(*s);
    selfUpdateOptions o;
    o.baseUrl = server.baseUrl();
    o.makerSite = "maker.example";
    o.tempDir = temp.path();
    o.log = [](const std::string&) {};
    // Reporting started with an empty Error makes the update treat the image as opened, so it goes
    // on to call exit, which the first test expects with status 0.
    o.open = [this](const std::string& path, bool& started) {
      std::lock_guard g(mutex);
      opened.push_back(path);
      started = true;
      return Error();
    };
    o.exit = [this](int status) {
      std::lock_guard g(mutex);
      exits.push_back(status);
    };
    update.setOptions(o);
  }
  void TearDown() override {
    // The tasks end without the loop: dialogs are only posted to it.
    update.awaitTasks();
    while (kit::Overlay* o = s ? s->topOverlay() : nullptr) o->hide();
    if (s) s->processEvents(0);
  }
  // Returns the top overlay only if it is visible and its first text is title, else null; the
  // offer's first text, for example, is "Update available".
  kit::Overlay* topTitled(const std::string& title) {
    kit::Overlay* o = s->topOverlay();
    if (!o || !o->visible()) return nullptr;
    auto texts = textsIn(o);
    return !texts.empty() && texts[0] == title ? o : nullptr;
  }
  // Runs the event loop while the update's tasks go on elsewhere.
  bool tasksEnd() {
    std::atomic<bool> ended{false};
    // awaitTasks blocks, so it waits on its own thread while this thread keeps pumping events,
    // since dialogs the tasks post only appear through the loop.
    std::thread waiter([&] {
      update.awaitTasks();
      ended = true;
    });
    bool ok = pumpUntil(*s, [&] { return ended.load(); });
    // If pumping gave up, this still waits so no task outlives the members its hooks use.
    if (!ok) update.awaitTasks();  // not left running past the test
    waiter.join();
    return ok;
  }
  void shot(const std::string& name) {
    EXPECT_TRUE(test::saveScreenshot(*s, test::screenshotDir() + "/" + name));
  }
  std::vector<int> exitCalls() {
    std::lock_guard g(mutex);
    return exits;
  }

  kit::Screen* s = nullptr;
  sim::UpdateImageServer server;
  test::TempDir temp;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<int> exits;
  // Declared last so it is destroyed first, before the server, folder and recorded vectors its
  // hooks use.
  selfUpdateType update{{}};
};

TEST_F(UpdateWindowTest, OfferThenTheBarRunsToTheEndAndTheImageOpens) {
  sim::UpdateImageControls c;
  c.version = "13";
  c.size = 1234567;
  c.rate = 1500000;  // a little under a second
  server.service().setControls(c);
  update.versionCheck();
  kit::Overlay* offer = nullptr;
  // The assignment inside the predicate keeps the found overlay for the checks after the loop.
  ASSERT_TRUE(pumpUntil(*s, [&] { return (offer = topTitled("Update available")); }));
  EXPECT_EQ(textsIn(offer),
            (std::vector<std::string>{
                "Update available",
                "A new version of the Korvane Zovo app is found (size: 1.2\u00a0MB). "
                "Do you want to update now?"}));
  ASSERT_NE(buttonIn(offer, "No"), nullptr);
  shot("update_offer.png");
  clickOn(*s, buttonIn(offer, "Yes"));

  kit::Overlay* progress = nullptr;
  kit::ProgressBar* bar = nullptr;
  ASSERT_TRUE(pumpUntil(*s, [&] {
    progress = topTitled("Downloading update...");
    bar = progress ? findIn<kit::ProgressBar>(progress) : nullptr;
    // A value above 0 shows the body is flowing before the screenshot is taken.
    return bar && bar->value() > 0;
  }));
  // Holds a reference so the overlay and its bar stay readable after the dialog hides at the end
  // of the download.
  nanogui::ref<kit::Overlay> keep(progress);
  EXPECT_EQ(textsIn(progress), std::vector<std::string>{"Downloading update..."});
  EXPECT_NE(buttonIn(progress, "Cancel"), nullptr);
  shot("update_progress.png");
  double lastSeen = 0;
  ASSERT_TRUE(pumpUntil(*s, [&] {
    // Read only while the dialog is visible, so lastSeen is the last value shown on screen, which
    // must not pass 100.
    if (progress->visible()) lastSeen = bar->value();
    return !progress->visible();
  }));
  EXPECT_EQ(bar->value(), 100);
  EXPECT_LE(lastSeen, 100);
  ASSERT_TRUE(tasksEnd());
  EXPECT_EQ(exitCalls(), std::vector<int>{0});
  ASSERT_EQ(opened.size(), 1u);
  // The opened file holds exactly the bytes the service sent for the whole size.
  EXPECT_EQ(test::readFile(opened[0]), sim::UpdateImageService::imageBytes(0, 1234567));
}

// The text widget in w that starts with prefix.
kit::Text* textStarting(nanogui::Widget* w, const std::string& prefix) {
  // Searches depth-first, w itself and then each child's subtree in order, returning the first
  // Text whose text starts with prefix.
  if (auto* t = dynamic_cast<kit::Text*>(w); t && t->text().starts_with(prefix)) return t;
  for (nanogui::Widget* c : w->children())
    if (kit::Text* t = textStarting(c, prefix)) return t;
  return nullptr;
}

// The offer keeps number and unit together with a no-break space, and a thin space may appear too;
// both become plain spaces so rows compare with sizeText's plain-space form, such as "1.2 MB".
std::string withPlainBlanks(std::string s) {
  for (const char* blank : {"\u00a0", "\u2009"})
    for (size_t at; (at = s.find(blank)) != std::string::npos;) s.replace(at, strlen(blank), " ");
  return s;
}

TEST_F(UpdateWindowTest, TheOffersSizeStaysOnOneRowWithItsUnit) {
  // Sizes of every length the text takes, so one of them falls on the
  // end of a row.
  for (std::int64_t size : {9ll, 999ll, 99999ll, 1234567ll, 9960000ll, 24000000ll, 123456789ll,
                            1000000000ll, 24000000000ll}) {
    SCOPED_TRACE(size);
    sim::UpdateImageControls c;
    c.version = "13";
    c.size = size;
    server.service().setControls(c);
    update.versionCheck();
    kit::Overlay* offer = nullptr;
    ASSERT_TRUE(pumpUntil(*s, [&] { return (offer = topTitled("Update available")); }));
    kit::Text* question = textStarting(offer, "A new version");
    ASSERT_NE(question, nullptr);
    const std::string shown = sizeText(static_cast<std::uint64_t>(c.size));
    bool together = false;
    std::string rows;
    // rows wraps the text with the screen's NanoVG context as it is drawn, so the test sees the
    // real row breaks.
    for (const std::string& row : question->rows(s->nvgContext())) {
      together |= withPlainBlanks(row).find(shown) != std::string::npos;
      rows += "[" + row + "]";
    }
    EXPECT_TRUE(together) << rows;
    // Answering No and waiting for the tasks leaves nothing pending before the next size is
    // checked.
    clickOn(*s, buttonIn(offer, "No"));
    ASSERT_TRUE(tasksEnd());
  }
}

TEST_F(UpdateWindowTest, YesShowsTheBarAndItsCancelBeforeTheServiceAnswers) {
  sim::UpdateImageControls c;
  c.version = "13";
  c.headLineGap = std::chrono::milliseconds(50);  // the image's head takes a minute
  c.headFillerLines = 1200;
  server.service().setControls(c);
  update.versionCheck();
  kit::Overlay* offer = nullptr;
  ASSERT_TRUE(pumpUntil(*s, [&] { return (offer = topTitled("Update available")); }));
  clickOn(*s, buttonIn(offer, "Yes"));
  kit::Overlay* progress = nullptr;
  const bool shown = pumpUntil(*s, [&] {
    progress = topTitled("Downloading update...");
    return progress && buttonIn(progress, "Cancel");
  });
  // Without a dialog the test aborts while the slow head is still coming; stopping the server ends
  // the download so TearDown's wait returns.
  if (!shown) server.stop();  // ends the download
  ASSERT_TRUE(shown) << "no progress while the service has not answered";
  // No body has arrived yet, so the bar is still at 0.
  EXPECT_EQ(findIn<kit::ProgressBar>(progress)->value(), 0);
  shot("update_waiting.png");
  clickOn(*s, buttonIn(progress, "Cancel"));
  ASSERT_TRUE(tasksEnd());
  s->processEvents(0);
  EXPECT_EQ(s->topOverlay(), nullptr) << "nothing more is shown";
  EXPECT_TRUE(exitCalls().empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "the file is gone";
}

TEST_F(UpdateWindowTest, CancelClosesTheBarAndTheProgramGoesOn) {
  sim::UpdateImageControls c;
  c.version = "13";
  c.size = 5000000;
  c.rate = 500000;  // ten seconds unless cancelled
  server.service().setControls(c);
  std::atomic<bool> returned{false};
  // versionUpgrade blocks until the download ends, so it runs on its own thread while this one
  // pumps the events that draw and click the dialog.
  std::thread download([&] {
    update.versionUpgrade(c.size, "/images/KVN-VERU-APP-MAC-13.dmg");
    returned = true;
  });
  kit::Overlay* progress = nullptr;
  const bool shown = pumpUntil(*s, [&] {
    progress = topTitled("Downloading update...");
    auto* bar = progress ? findIn<kit::ProgressBar>(progress) : nullptr;
    return bar && bar->value() > 0;
  });
  // Clicked only when the bar appeared; the join comes before any ASSERT so the thread never
  // outlives the test.
  if (shown) clickOn(*s, buttonIn(progress, "Cancel"));
  const bool stopped = pumpUntil(*s, [&] { return returned.load(); });
  download.join();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(stopped) << "the download went on after Cancel";
  ASSERT_TRUE(tasksEnd());
  s->processEvents(0);
  EXPECT_EQ(s->topOverlay(), nullptr) << "nothing more is shown";
  EXPECT_TRUE(exitCalls().empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "the file is gone";
  shot("update_cancelled.png");
}

TEST_F(UpdateWindowTest, ErrorNamesTheMakersSite) {
  sim::UpdateImageControls c;
  c.imageStatus = 404;
  server.service().setControls(c);
  // versionUpgrade returns once the error is posted to the loop, so the thread is joined at once
  // and the dialog is then found by pumping.
  std::thread([&] { update.versionUpgrade(9, "/images/KVN-VERU-APP-MAC-13.dmg"); }).join();
  kit::Overlay* error = nullptr;
  ASSERT_TRUE(pumpUntil(*s, [&] { return (error = topTitled("Update error")); }));
  EXPECT_EQ(textsIn(error),
            (std::vector<std::string>{"Update error",
                                      "Can't download the update file: 404 Not Found.\n\nPlease "
                                      "download the new version of the app manually from "
                                      "maker.example."}));
  shot("update_error.png");
  clickOn(*s, buttonIn(error, "OK"));
  EXPECT_FALSE(error->visible());
  EXPECT_TRUE(exitCalls().empty()) << "a failed download leaves the program running";
}

}  // namespace
}  // namespace kvn
