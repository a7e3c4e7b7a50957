// The window's own behaviour, driven through nanogui's event entry points.
#include "ui/kit/screen.h"

#include <gtest/gtest.h>
#include <nanogui/button.h>
#include <nanogui/opengl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/gui_screen.h"
#include "ui/asset.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/layouts.h"
#include "ui/kit/present.h"
#include "ui/kit/scroll.h"
#include "ui/kit/shapes.h"
#include "ui/kit/tabs.h"
#include "ui/kit/text.h"
// Last: Xlib defines names such as None and Status. For the icon property.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace kvn::kit {
namespace {

using nanogui::Vector2i;
using nanogui::Widget;
using test::click;
using test::freshContent;
using test::pumpUntil;

// Records the mouse buttons it is given.
class Probe : public nanogui::Widget {
 public:
  explicit Probe(nanogui::Widget* parent) : Widget(parent) {}
  bool mouseButtonEvent(const Vector2i& p, int button, bool down, int mods) override {
    (down ? presses : releases)++;
    Widget::mouseButtonEvent(p, button, down, mods);
    return true;
  }
  int presses = 0, releases = 0;
};

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::guiScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    content = freshContent(*s);
    probe = new Probe(content);
    probe->setPosition({50, 50});
    probe->setSize({100, 40});
  }
  Screen* s = nullptr;
  nanogui::Widget* content = nullptr;
  Probe* probe = nullptr;
};

TEST_F(ScreenTest, PostedWorkRunsInOrderOnTheLoopThread) {
  const auto loop = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<int> wrongThread{0};
  std::atomic<bool> posted{false};
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i)
      s->post([&, i] {
        if (std::this_thread::get_id() != loop) wrongThread++;
        order.push_back(i);
      });
    posted = true;
  });
  // The worker never waits for the loop: it finishes before anything ran.
  worker.join();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(pumpUntil(*s, [&] { return order.size() == 200; }));
  EXPECT_EQ(wrongThread, 0);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(ScreenTest, WorkPostedByPostedWorkRunsAfterIt) {
  std::vector<int> order;
  s->post([&] {
    order.push_back(1);
    s->post([&] { order.push_back(3); });
  });
  s->post([&] { order.push_back(2); });
  ASSERT_TRUE(pumpUntil(*s, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// What one task posts in a batch reaches the loop at once: one turn runs it
// all, lays out once and draws once, with the new layout. An idle turn
// draws nothing.
TEST_F(ScreenTest, AHeldChangeCostsOneFrameDrawnWithItsLayout) {
  content->setLayout(vbox());
  struct Drawn : nanogui::Widget {
    Drawn(nanogui::Widget* p, Screen* s) : Widget(p), screen(s) {}
    void draw(NVGcontext* ctx) override {
      relayoutsAtDraw = screen->relayouts();
      Widget::draw(ctx);
    }
    Screen* screen;
    int relayoutsAtDraw = -1;
  };
  auto* drawn = new Drawn(content, s);
  drawn->setLayout(vbox());
  auto* grows = new Text(drawn, "1", false);
  s->relayout();
  for (int i = 0; i < 3; ++i) s->processEvents(0);
  const int frames = s->framesDrawn(), relayouts = s->relayouts();
  s->processEvents(0);
  EXPECT_EQ(s->framesDrawn(), frames) << "nothing changed, nothing drawn";

  std::vector<int> ran;
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  auto waitFor = [&](int n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return step >= n; });
  };
  auto go = [&](int n) {
    std::lock_guard g(m);
    step = n;
    cv.notify_all();
  };
  std::thread worker([&] {
    PostBatch batch(s);
    s->post([&] {
      ran.push_back(1);
      grows->setText("12");
      s->requestRelayout();
    });
    go(1);
    waitFor(2);
    s->post([&] {
      ran.push_back(2);
      grows->setText("123");
      s->requestRelayout();
    });
  });
  waitFor(1);
  s->processEvents(0);
  EXPECT_TRUE(ran.empty()) << "held until the batch ends";
  go(2);
  worker.join();
  ASSERT_TRUE(pumpUntil(*s, [&] { return ran.size() == 2; }));
  for (int i = 0; i < 3; ++i) s->processEvents(0);
  EXPECT_EQ(s->framesDrawn() - frames, 1);
  EXPECT_EQ(s->relayouts() - relayouts, 1);
  EXPECT_EQ(drawn->relayoutsAtDraw, relayouts + 1);
}

// Turns until the loop has nothing left to do.
void settle(Screen& s) {
  for (int i = 0; i < 3; ++i) s.processEvents(0);
}

// A change posted the way pages post them: the value, then a relayout.
void postChange(Screen& s, std::function<void()> change) {
  s.post([&s, change = std::move(change)] {
    change();
    s.requestRelayout();
  });
  settle(s);
}

// A value set again, or a change to something not shown, draws nothing:
// hidden, on a tab not selected, out of the tree.
TEST_F(ScreenTest, AChangeToNothingShownDrawsNoFrame) {
  content->setLayout(vbox());
  auto* shown = new Text(content, "00:01.0s", false);
  auto* hidden = new Text(content, "hidden", false);
  hidden->setVisible(false);
  auto* tabs = new Tabs(content);
  new Text(tabs->addTab("One"), "one", false);
  auto* onOtherTab = new Text(tabs->addTab("Two"), "two", false);
  auto* removed = new Text(content, "removed", false);
  nanogui::ref<Text> keep(removed);
  nanogui::ref<Text> outside(new Text(nullptr, "outside", false));
  s->removeWidget(removed);
  s->relayout();
  settle(*s);
  const int frames = s->framesDrawn(), relayouts = s->relayouts();

  struct Case {
    const char* what;
    Text* text;
    const char* value;
  } cases[] = {
      {"the same value", shown, "00:01.0s"},
      {"hidden", hidden, "hidden 2"},
      {"on a tab not selected", onOtherTab, "two 2"},
      {"taken out", removed, "removed 2"},
      {"never in the tree", outside.get(), "outside 2"},
  };
  for (const Case& c : cases) {
    postChange(*s, [&] { c.text->setText(c.value); });
    EXPECT_EQ(s->framesDrawn(), frames) << c.what;
    EXPECT_EQ(s->relayouts(), relayouts) << c.what;
  }

  // A new value of the same size: one frame over the text alone, no layout.
  NVGcontext* ctx = s->nvgContext();
  ASSERT_EQ(Text::measure(ctx, "00:01.0s", shown->textSize(), {}),
            Text::measure(ctx, "00:02.0s", shown->textSize(), {}));
  postChange(*s, [&] { shown->setText("00:02.0s"); });
  EXPECT_EQ(s->framesDrawn() - frames, 1);
  EXPECT_EQ(s->relayouts(), relayouts);
  const Screen::Area a = s->lastRepaint();
  const Vector2i at = shown->absolutePosition();
  EXPECT_LE(a.x, at.x());
  EXPECT_LE(a.y, at.y());
  EXPECT_GE(a.x + a.w, at.x() + shown->width());
  EXPECT_GE(a.y + a.h, at.y() + shown->height());
  EXPECT_LT(a.w * a.h, 4 * shown->width() * shown->height());
}

// A text that grows is laid out once, in one pass, and drawn in one frame.
TEST_F(ScreenTest, ALayoutThatIsNeededRunsOnce) {
  content->setLayout(vbox());
  Widget* row = new Widget(content);
  row->setLayout(hbox());
  auto* grows = new Text(row, "1", false);
  auto* after = new Text(row, "after", false);
  s->relayout();
  settle(*s);
  const int frames = s->framesDrawn(), relayouts = s->relayouts(), passes = s->layoutPasses();
  const int afterX = after->absolutePosition().x();
  postChange(*s, [&] { grows->setText("1234567"); });
  EXPECT_EQ(s->framesDrawn() - frames, 1);
  EXPECT_EQ(s->relayouts() - relayouts, 1);
  EXPECT_EQ(s->layoutPasses() - passes, 1);
  EXPECT_GT(after->absolutePosition().x(), afterX) << "laid out anew";
  const Screen::Area a = s->lastRepaint();
  EXPECT_GE(a.x + a.w, after->absolutePosition().x() + after->width()) << "where it went";
  EXPECT_LT(a.h, 3 * row->height());
}

// Pixels that differ between two frames of the same size, in their first
// `channels` bytes (3: the colour alone).
int differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int channels = 4) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    if (!std::equal(a.begin() + i, a.begin() + i + channels, b.begin() + i)) ++n;
  return n;
}

// What the X server shows in the window: RGBA rows from top to bottom, the
// alpha at 255.
std::vector<uint8_t> shown(Screen& s) {
  glfwMakeContextCurrent(s.glfwWindow());
  glFinish();
  int w = 0, h = 0;
  glfwGetFramebufferSize(s.glfwWindow(), &w, &h);
  XImage* img = XGetImage(glfwGetX11Display(), glfwGetX11Window(s.glfwWindow()), 0, 0, w, h,
                          AllPlanes, ZPixmap);
  std::vector<uint8_t> out;
  if (!img) return out;
  auto channel = [](unsigned long p, unsigned long mask) {
    return static_cast<uint8_t>((p & mask) >> __builtin_ctzl(mask));
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      out.insert(out.end(), {channel(p, img->red_mask), channel(p, img->green_mask),
                             channel(p, img->blue_mask), 255});
    }
  XDestroyImage(img);
  return out;
}

// The window drawn as nanogui draws it, every widget, into a buffer of the
// test's own of the same kind as the window's kept one: RGBA rows from top
// to bottom.
std::vector<uint8_t> drawnPlainly(Screen& s) {
  glfwMakeContextCurrent(s.glfwWindow());
  int w = 0, h = 0;
  glfwGetFramebufferSize(s.glfwWindow(), &w, &h);
  GLuint fbo = 0, rb[2] = {0, 0};
  glGenFramebuffers(1, &fbo);
  glGenRenderbuffers(2, rb);
  glBindRenderbuffer(GL_RENDERBUFFER, rb[0]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[0]);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb[1]);
  glViewport(0, 0, w, h);
  const nanogui::Color& bg = s.background();
  glClearColor(bg.r(), bg.g(), bg.b(), bg.w());
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  s.drawContents();
  s.drawWidgets();
  const size_t row = static_cast<size_t>(w) * 4;
  std::vector<uint8_t> px(row * h), out(row * h);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteRenderbuffers(2, rb);
  for (int y = 0; y < h; ++y)
    std::copy_n(px.begin() + static_cast<ptrdiff_t>((h - 1 - y) * row), row,
                out.begin() + static_cast<ptrdiff_t>(y * row));
  return out;
}

// Each change repaints a part of the window only, and shows that part
// alone; what the window then holds and shows is exactly what a repaint of
// all of it gives.
TEST_F(ScreenTest, ARepaintedPartLooksAsARepaintOfAll) {
  ASSERT_TRUE(canPresentPart(s->glfwWindow())) << "the X server's renderer shows parts";
  content->setLayout(vbox(6));
  auto* card = new Rect(content, nanogui::Color(230, 236, 250, 255));
  card->setLayout(vbox(4));
  card->setCornerRadius(6);
  auto* title = new Text(card, "Ongoing call", false);
  title->setBold(true);
  title->setAlign(Align::centre);
  Widget* row = new Widget(card);
  row->setLayout(hbox(5));
  new Text(row, "Duration:", false);
  auto* duration = new Text(row, "00:01.0s", false);
  duration->setBold(true);
  auto* info = new Text(row, "BER 0%", false);
  info->setItalic(true);
  auto* line = new Line(card, nanogui::Orientation::Horizontal, nanogui::Color(90, 90, 90, 255), 1);
  auto* dot = new Circle(card, nanogui::Color(0, 128, 0, 255), {14, 14});
  auto* wrapped = new Text(content,
                           "A longer line of text that wraps at the width of the window "
                           "so that it takes more than one row.");
  new Button(content, "Disconnect");
  // A list longer than its place: most of it out of sight.
  auto* scroll = new Scroll(content, nanogui::Orientation::Vertical);
  scroll->setFixedHeight(80);
  Widget* rows = new Widget(scroll);
  rows->setLayout(vbox(2));
  std::vector<Text*> listed;
  for (int i = 0; i < 12; ++i) listed.push_back(new Text(rows, "Row " + std::to_string(i), false));
  s->relayout();
  settle(*s);

  struct Step {
    const char* what;
    std::function<void()> change;
    int frames = 1;
  } steps[] = {
      {"same size", [&] { duration->setText("00:02.0s"); }},
      {"grows, moving what follows", [&] { duration->setText("01:02:03.4s"); }},
      {"shrinks", [&] { duration->setText("00:03.0s"); }},
      {"colours",
       [&] {
         dot->setFill(nanogui::Color(200, 0, 0, 255));
         line->setColor(nanogui::Color(0, 0, 200, 255));
       }},
      {"italic text", [&] { info->setText("BER 1.5%"); }},
      {"wrapped text", [&] { wrapped->setText("Fewer words now."); }},
      {"in a list", [&] { listed[1]->setText("Row one"); }},
      {"out of sight in a list", [&] { listed[11]->setText("Row eleven"); }, 0},
  };
  for (const Step& step : steps) {
    const int frames = s->framesDrawn();
    postChange(*s, step.change);
    ASSERT_EQ(s->framesDrawn() - frames, step.frames) << step.what;
    const Screen::Area a = s->lastRepaint();
    if (step.frames) {
      EXPECT_LT(a.w * a.h, s->width() * s->height() / 2) << step.what;
    }
    const std::vector<uint8_t> part = s->contents();
    EXPECT_EQ(differing(part, shown(*s), 3), 0) << step.what << ": shown as drawn";
    s->damageAll();
    settle(*s);
    ASSERT_EQ(s->lastRepaint().w * s->lastRepaint().h, s->width() * s->height());
    EXPECT_EQ(differing(part, s->contents()), 0) << step.what;
    // Widgets left out where they draw nothing: the same as drawing all.
    EXPECT_EQ(differing(part, drawnPlainly(*s)), 0) << step.what;
  }
}

// Changes on a tab not shown cost no frame; showing the tab draws them.
TEST_F(ScreenTest, ATabNotShownDrawsNothing) {
  content->setLayout(vbox());
  auto* tabs = new Tabs(content);
  auto* one = new Text(tabs->addTab("One"), "one", false);
  auto* two = new Text(tabs->addTab("Two"), "two", false);
  s->relayout();
  settle(*s);
  const int frames = s->framesDrawn();
  for (int i = 0; i < 10; ++i) postChange(*s, [&, i] { two->setText("two " + std::to_string(i)); });
  EXPECT_EQ(s->framesDrawn(), frames);
  postChange(*s, [&] { tabs->select(1); });
  EXPECT_EQ(s->framesDrawn() - frames, 1);
  EXPECT_EQ(s->lastRepaint().w * s->lastRepaint().h, s->width() * s->height());
  for (int i = 0; i < 10; ++i) postChange(*s, [&, i] { one->setText("one " + std::to_string(i)); });
  EXPECT_EQ(s->framesDrawn() - frames, 1);
  EXPECT_EQ(two->text(), "two 9");
}

TEST_F(ScreenTest, CloseRunsTheInterceptAndTheWindowStaysOpen) {
  int asked = 0;
  s->setCloseIntercept([&] { asked++; });
  s->windowCloseCallbackEvent();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(glfwWindowShouldClose(s->glfwWindow()));
  s->processEvents(0.01);
  EXPECT_TRUE(s->visible());
  EXPECT_FALSE(glfwWindowShouldClose(s->glfwWindow()));
}

TEST_F(ScreenTest, QuitEndsTheProcessWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::fputs("leaving", stderr);
        std::thread([this] { s->post([] { Screen::quit(3); }); }).join();
        for (;;) s->processEvents(0.01);
      },
      ::testing::ExitedWithCode(3), "leaving");
}

TEST_F(ScreenTest, ShortcutFiresOnPressOnlyWithExactModifiers) {
  int fired = 0;
  s->addShortcut(GLFW_KEY_M, GLFW_MOD_CONTROL, [&] { fired++; });
  struct Case {
    int key, action, mods, expected;
  } cases[] = {
      {GLFW_KEY_M, GLFW_PRESS, GLFW_MOD_CONTROL, 1},
      {GLFW_KEY_M, GLFW_REPEAT, GLFW_MOD_CONTROL, 1},
      {GLFW_KEY_M, GLFW_RELEASE, GLFW_MOD_CONTROL, 1},
      {GLFW_KEY_M, GLFW_PRESS, 0, 1},
      {GLFW_KEY_M, GLFW_PRESS, GLFW_MOD_CONTROL | GLFW_MOD_SHIFT, 1},
      {GLFW_KEY_N, GLFW_PRESS, GLFW_MOD_CONTROL, 1},
      {GLFW_KEY_M, GLFW_PRESS, GLFW_MOD_CONTROL | GLFW_MOD_NUM_LOCK, 2},
  };
  for (const auto& c : cases) {
    s->keyCallbackEvent(c.key, 0, c.action, c.mods);
    EXPECT_EQ(fired, c.expected) << "key " << c.key << " action " << c.action << " mods " << c.mods;
  }
}

TEST_F(ScreenTest, ReleaseAfterDraggingOutsideStillReachesThePressedWidget) {
  s->cursorPosCallbackEvent(60, 60);
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
  s->cursorPosCallbackEvent(200, 300);
  s->cursorPosCallbackEvent(390, 700);
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0);
  EXPECT_EQ(probe->presses, 1);
  EXPECT_EQ(probe->releases, 1);
}

TEST_F(ScreenTest, ButtonDraggedOffIsNotClicked) {
  int clicks = 0;
  auto* b = new Button(content, "Go");
  b->setPosition({50, 200});
  b->setSize({100, 34});
  b->setCallback([&] { clicks++; });
  click(*s, 60, 210);
  EXPECT_EQ(clicks, 1);
  s->cursorPosCallbackEvent(60, 210);
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
  s->cursorPosCallbackEvent(300, 500);
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(b->pushed());
}

TEST_F(ScreenTest, LosingWindowFocusReleasesThePressedWidgetOnce) {
  s->cursorPosCallbackEvent(60, 60);
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
  s->windowFocusCallbackEvent(false);
  EXPECT_EQ(probe->releases, 1);
  // The release that finally arrives is not delivered a second time.
  s->cursorPosCallbackEvent(300, 500);
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0);
  EXPECT_EQ(probe->releases, 1);
  s->windowFocusCallbackEvent(true);
}

TEST_F(ScreenTest, ReleaseReachesThePressedWidgetWhenAModalOpensMeanwhile) {
  auto* d = new CustomDialog(s, "Busy", "Cancel");
  s->cursorPosCallbackEvent(60, 60);
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
  s->post([d] { d->show(); });
  pumpUntil(*s, [&] { return d->visible(); });
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0);
  EXPECT_EQ(probe->releases, 1);
  d->hide();
  s->removeWidget(d);
}

TEST_F(ScreenTest, ModalBlocksMouseAndKeysBeneathAndStaysOnOutsideTap) {
  auto* entry = new Entry(content);
  entry->setPosition({50, 300});
  entry->setSize({200, 34});
  click(*s, 60, 310);
  ASSERT_TRUE(entry->focused());
  s->charCallbackEvent('a');
  EXPECT_EQ(entry->text(), "a");

  int closed = 0;
  auto* d = new CustomDialog(s, "Working", "Cancel");
  d->setOnClosed([&] { closed++; });
  d->show();
  click(*s, 60, 60);   // on the probe, beneath the backdrop
  click(*s, 60, 310);  // on the entry
  s->charCallbackEvent('b');
  s->keyCallbackEvent(GLFW_KEY_BACKSPACE, 0, GLFW_PRESS, 0);
  EXPECT_EQ(probe->presses, 0);
  EXPECT_EQ(entry->text(), "a");
  EXPECT_TRUE(d->visible());
  EXPECT_EQ(closed, 0);

  // Its own button still works; then the page takes input again.
  Vector2i at = d->dismissButton()->absolutePosition() + Vector2i(5, 5);
  click(*s, at.x(), at.y());
  EXPECT_FALSE(d->visible());
  EXPECT_EQ(closed, 1);
  click(*s, 60, 60);
  EXPECT_EQ(probe->presses, 1);
  s->removeWidget(d);
}

// What lies under a pointer that does not move can change: a dialog opens
// over a button, goes again, the page changes, the pointer leaves the
// window. The highlight follows each time.
TEST_F(ScreenTest, HoverFollowsWhatIsUnderAStillPointer) {
  auto* b = new Button(content, "Go");
  b->setPosition({50, 200});
  b->setSize({100, 34});
  s->cursorPosCallbackEvent(60, 210);
  ASSERT_TRUE(hovered(b));

  auto* d = new CustomDialog(s, "Busy", "Cancel");
  d->show();
  s->processEvents(0);
  EXPECT_FALSE(hovered(b)) << "a dialog over it";
  s->cursorPosCallbackEvent(62, 212);
  EXPECT_FALSE(hovered(b)) << "moving beneath the dialog";
  d->hide();
  s->processEvents(0);
  EXPECT_TRUE(hovered(b)) << "the dialog has gone";
  s->removeWidget(d);

  nanogui::ref<nanogui::Widget> oldPage(content);
  nanogui::Widget* next = freshContent(*s);
  s->processEvents(0);
  EXPECT_FALSE(hovered(b)) << "its page has gone";
  auto* c = new Button(next, "Next");
  c->setPosition({50, 200});
  c->setSize({100, 34});
  s->processEvents(0);
  EXPECT_TRUE(hovered(c)) << "the new page's button under the pointer";

  s->cursorEnterCallbackEvent(false);
  s->processEvents(0);
  EXPECT_FALSE(hovered(c)) << "the pointer has left the window";
  s->cursorEnterCallbackEvent(true);
  s->cursorPosCallbackEvent(61, 211);
  s->processEvents(0);
  EXPECT_TRUE(hovered(c));
}

// Two dialogs shown in one turn: the newer lies on top and takes the keys;
// once it has gone the older one takes them, and its button works.
// A tooltip fades in from half a second after the pointer came to rest: the
// loop, which draws only on change, keeps drawing until it is fully shown.
TEST_F(ScreenTest, TooltipFadeInIsDrawn) {
  auto* b = new Button(content, "", "help");
  b->setTooltip("Help");
  b->setPosition({200, 300});
  b->setSize({40, 34});
  s->cursorPosCallbackEvent(220, 317);
  s->processEvents(0);
  const double rested = glfwGetTime();
  const int frames = s->framesDrawn();
  double firstFrameAt = -1, lastFrameAt = rested;
  while (glfwGetTime() - rested < 1.4) {
    const int before = s->framesDrawn();
    s->processEvents(0.02);
    if (s->framesDrawn() == before) continue;
    lastFrameAt = glfwGetTime();
    if (firstFrameAt < 0) firstFrameAt = lastFrameAt;
  }
  EXPECT_GE(s->framesDrawn() - frames, 5);
  EXPECT_GE(firstFrameAt - rested, 0.45) << "nothing is drawn before the tooltip is due";
  EXPECT_GE(lastFrameAt - rested, 1.0);
  // Fully shown, nothing more is drawn.
  const int settled = s->framesDrawn();
  for (int i = 0; i < 5; ++i) s->processEvents(0.02);
  EXPECT_EQ(s->framesDrawn(), settled);
  s->cursorPosCallbackEvent(5, 5);
}

TEST_F(ScreenTest, DialogsShownTogetherStackNewestOnTop) {
  std::vector<bool> results;
  auto* older = new CustomDialog(s, "Error", "Close");
  int closed = 0;
  older->setOnClosed([&] { closed++; });
  auto* newer = new FormDialog(s, "Device password", "Connect", "Cancel",
                               [&](bool ok) { results.push_back(ok); });
  Entry* e = newer->addEntry("Password:");
  s->post([=] {
    older->show();
    newer->show();
  });
  s->processEvents(0);
  EXPECT_EQ(s->topOverlay(), newer);
  EXPECT_TRUE(older->visible());
  older->show();  // shown again: it stays where it is
  EXPECT_EQ(s->topOverlay(), newer);
  s->charCallbackEvent('x');
  EXPECT_EQ(e->text(), "x");
  Vector2i at = newer->dismissButton()->absolutePosition() + Vector2i(5, 5);
  click(*s, at.x(), at.y());
  EXPECT_EQ(results, std::vector<bool>{false});
  s->processEvents(0);
  EXPECT_EQ(s->topOverlay(), older);
  EXPECT_TRUE(s->focusInside(older));
  at = older->dismissButton()->absolutePosition() + Vector2i(5, 5);
  click(*s, at.x(), at.y());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(s->topOverlay(), nullptr);
  s->removeWidget(older);
  s->removeWidget(newer);
}

TEST_F(ScreenTest, IconFromPngBytesAndRefusalOfOtherBytes) {
  // A 1x1 opaque PNG.
  const uint8_t png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                         0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                         0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
                         0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
                         0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
                         0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  EXPECT_TRUE(s->setIconPng(png));
  const uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(s->setIconPng(junk));
}

// The icon as the window manager reads it: width, height and the pixels,
// one long each; 0 when the window has none.
unsigned long iconLongs(Screen& s) {
  Display* d = glfwGetX11Display();
  Atom icon = XInternAtom(d, "_NET_WM_ICON", False), type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, glfwGetX11Window(s.glfwWindow()), icon, 0, 1 << 20, False, AnyPropertyType,
                     &type, &format, &n, &after, &data);
  if (data) XFree(data);
  return n;
}

TEST_F(ScreenTest, IconSetLaterWithoutWaitingForTheDecode) {
  // A screen of its own: the shared one may carry an icon already.
  auto* own = new Screen({200, 100}, "icon", false);
  ASSERT_EQ(iconLongs(*own), 0u);
  static const std::vector<uint8_t> png = [] {
    AssetResult a = Asset("res/logo-circle.png");
    return std::vector<uint8_t>(a.bytes.begin(), a.bytes.end());
  }();
  own->setIconPngLater(png);
  // 256, 128, 64, 48, 32 and 16 pixels square.
  unsigned long longs = 0;
  for (int s : {256, 128, 64, 48, 32, 16}) longs += 2 + s * s;
  EXPECT_TRUE(pumpUntil(*own, [&] { return iconLongs(*own) == longs; }));
  static const uint8_t junk[] = {1, 2, 3, 4};
  own->setIconPngLater(junk);
  own->processEvents(0.05);
  EXPECT_EQ(iconLongs(*own), longs);  // the icon stays
  own->setVisible(false);
}

}  // namespace
}  // namespace kvn::kit
