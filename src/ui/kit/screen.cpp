#include "ui/kit/screen.h"

#include <nanogui/opengl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "platform/task.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/focus.h"
#include "ui/kit/image.h"
#include "ui/kit/layouts.h"
#include "ui/kit/style.h"
#include "ui/kit/tooltip.h"

namespace kvn::kit {

using nanogui::Vector2i;
using nanogui::Widget;

namespace {

constexpr int kModifierMask = GLFW_MOD_SHIFT | GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;
constexpr double kAnimationFrame = 1.0 / 30;

std::map<GLFWwindow*, Screen*>& screens() {
  static auto* m = new std::map<GLFWwindow*, Screen*>;
  return *m;
}

Screen* screenOf(GLFWwindow* w) {
  auto it = screens().find(w);
  return it == screens().end() ? nullptr : it->second;
}

// Top-level children: the surface and the overlays fill the window; anything
// else nanogui puts there (its own popups) keeps its preferred size.
class ScreenLayout : public nanogui::Layout {
 public:
  Vector2i preferredSize(NVGcontext*, const Widget* w) const override { return w->size(); }
  void performLayout(NVGcontext* ctx, Widget* w) const override {
    for (Widget* c : w->children()) {
      if (dynamic_cast<Surface*>(c) || dynamic_cast<Overlay*>(c)) {
        place(ctx, c, {0, 0}, w->size());
      } else {
        c->setSize(minSize(ctx, c));
        c->performLayout(ctx);
      }
    }
  }
};

}  // namespace

bool initToolkit() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  try {
    nanogui::init();
  } catch (...) {
    return false;
  }
  return true;
}

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

Surface::Surface(Widget* parent) : Window(parent, "") {
  setLayout(new StackLayout);
}

bool Surface::mouseDragEvent(const Vector2i& p, const Vector2i& rel, int button, int modifiers) {
  // The surface never moves, whatever nanogui's window would do.
  return Widget::mouseDragEvent(p, rel, button, modifiers);
}

Screen::Screen(const Vector2i& size, const std::string& title, bool resizable)
    : nanogui::Screen(size, title, resizable) {
  auto* t = new nanogui::Theme(mNVGContext);
  applyTheme(*t);
  setTheme(t);
  setBackground(color("background"));
  setLayout(new ScreenLayout);
  mSurface = new Surface(this);
  mSurface->setSize(mSize);

  screens()[mGLFWWindow] = this;
  glfwSetCursorPosCallback(mGLFWWindow, [](GLFWwindow* w, double x, double y) {
    if (Screen* s = screenOf(w)) s->cursorPosCallbackEvent(x, y);
  });
  glfwSetCursorEnterCallback(mGLFWWindow, [](GLFWwindow* w, int entered) {
    if (Screen* s = screenOf(w)) s->cursorEnterCallbackEvent(entered != 0);
  });
  glfwSetMouseButtonCallback(mGLFWWindow, [](GLFWwindow* w, int button, int action, int mods) {
    if (Screen* s = screenOf(w)) s->mouseButtonCallbackEvent(button, action, mods);
  });
  glfwSetWindowCloseCallback(mGLFWWindow, [](GLFWwindow* w) {
    if (Screen* s = screenOf(w)) s->windowCloseCallbackEvent();
  });
  glfwSetWindowFocusCallback(mGLFWWindow, [](GLFWwindow* w, int focused) {
    if (Screen* s = screenOf(w)) s->windowFocusCallbackEvent(focused != 0);
  });
  // Uncovered or re-mapped: the contents are drawn again.
  glfwSetWindowRefreshCallback(mGLFWWindow, [](GLFWwindow* w) {
    if (Screen* s = screenOf(w)) s->mDirty = true;
  });
}

Screen::~Screen() {
  screens().erase(mGLFWWindow);
}

namespace {

// What this thread holds back from one screen.
struct HeldPosts {
  Screen* screen = nullptr;
  int depth = 0;
  std::vector<std::function<void()>> tasks;
};
thread_local HeldPosts t_held;

}  // namespace

PostBatch::PostBatch(Screen* screen) {
  if (!screen || (t_held.depth > 0 && t_held.screen != screen)) return;
  t_held.screen = screen;
  ++t_held.depth;
  holding_ = true;
}

PostBatch::~PostBatch() {
  if (!holding_ || --t_held.depth > 0) return;
  std::vector<std::function<void()>> tasks;
  tasks.swap(t_held.tasks);
  if (!tasks.empty()) t_held.screen->postAll(std::move(tasks));
}

void Screen::post(std::function<void()> task) {
  if (t_held.depth > 0 && t_held.screen == this) {
    t_held.tasks.push_back(std::move(task));
    return;
  }
  {
    std::lock_guard lock(mMutex);
    mPosted.push_back(std::move(task));
  }
  glfwPostEmptyEvent();
}

void Screen::postAll(std::vector<std::function<void()>> tasks) {
  {
    std::lock_guard lock(mMutex);
    for (auto& t : tasks) mPosted.push_back(std::move(t));
  }
  glfwPostEmptyEvent();
}

void Screen::onIdleLoopTasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mMutex);
    batch.swap(mPosted);
  }
  // Posted work changes what is shown, or may.
  if (!batch.empty()) mDirty = true;
  for (auto& task : batch) task();
}

void Screen::addShortcut(int key, int modifiers, std::function<void()> handler) {
  mShortcuts.push_back({key, modifiers & kModifierMask, std::move(handler)});
}

namespace {

// The sizes window managers ask for, made from the picture decoded once at
// the largest of them.
std::optional<std::vector<Bitmap>> iconSizes(std::span<const uint8_t> png) {
  auto big = decodePng(png, 256, 256);
  if (!big) return std::nullopt;
  std::vector<Bitmap> sizes;
  for (int s : {256, 128, 64, 48, 32, 16}) {
    if (s > std::max(big->width, big->height)) continue;
    double k = static_cast<double>(s) / std::max(big->width, big->height);
    sizes.push_back(shrink(*big, std::max(1, static_cast<int>(big->width * k)),
                           std::max(1, static_cast<int>(big->height * k))));
  }
  if (sizes.empty()) sizes.push_back(*big);
  return sizes;
}

}  // namespace

void Screen::setIcon(std::vector<Bitmap>& sizes) {
  std::vector<GLFWimage> images;
  for (auto& b : sizes) images.push_back({b.width, b.height, b.rgba.data()});
  glfwSetWindowIcon(mGLFWWindow, static_cast<int>(images.size()), images.data());
}

bool Screen::setIconPng(std::span<const uint8_t> png) {
  auto sizes = iconSizes(png);
  if (!sizes) return false;
  setIcon(*sizes);
  return true;
}

void Screen::setIconPngLater(std::span<const uint8_t> png) {
  startTask("kvn-icon", [this, png] {
    auto sizes = iconSizes(png);
    if (sizes) post([this, s = std::move(*sizes)]() mutable { setIcon(s); });
  });
}

void Screen::setMinimumSize(const Vector2i& size) {
  glfwSetWindowSizeLimits(mGLFWWindow, size.x(), size.y(), GLFW_DONT_CARE, GLFW_DONT_CARE);
}

void Screen::removeWidget(Widget* w) {
  // nanogui keeps a removed widget's parent pointer: ask the parent.
  if (!w || !w->parent() || w->parent()->childIndex(w) < 0) return;
  if (focusInside(w)) updateFocus(nullptr);
  for (Widget* d = mDragWidget; d; d = d->parent()) {
    if (d == w) {
      mDragActive = false;
      mDragWidget = nullptr;
      break;
    }
  }
  // A widget kept elsewhere must not point at a parent that may go away.
  nanogui::ref<Widget> keep(w);
  w->parent()->removeChild(w);
  w->setParent(nullptr);
}

void Screen::setContent(Widget* content) {
  while (mSurface->childCount() > 0) removeWidget(mSurface->childAt(0));
  if (content) mSurface->addChild(content);
  relayout();
}

void Screen::relayout() {
  ++mRelayouts;
  mRelayoutPending = false;
  mDirty = true;
  performLayout();
  performLayout();
}

void Screen::run() {
  setVisible(true);
  relayout();
  for (;;) processEvents(-1);
}

void Screen::releaseTooltipHold() {
  if (mLastInteraction == kTooltipHeld) mLastInteraction = mHeldInteraction;
}

void Screen::turn() {
  releaseTooltipHold();
  onIdleLoopTasks();
  if (mRelayoutPending) relayout();
  syncHover();
  // Input marks its time; any of it may change what is shown.
  if (mLastInteraction != mDrawnInteraction) mDirty = true;
  const double now = glfwGetTime();
  const bool animationDue = mAnimating && now - mLastFrame >= kAnimationFrame * 0.9;
  if (!mDirty && !animationDue) return;
  mDirty = false;
  mAnimating = false;
  mDrawnInteraction = mLastInteraction;
  mLastFrame = now;
  drawAll();
  ++mFrames;
}

void Screen::processEvents(double timeoutSeconds) {
  turn();
  if (tooltipFadingIn(*this)) mAnimating = true;
  if (mAnimating)
    glfwWaitEventsTimeout(timeoutSeconds < 0 ? kAnimationFrame
                                             : std::min(timeoutSeconds, kAnimationFrame));
  else if (timeoutSeconds < 0)
    glfwWaitEvents();
  else
    glfwWaitEventsTimeout(timeoutSeconds);
  turn();
}

bool Screen::inTree(const Widget* w) const {
  std::vector<const Widget*> todo{this};
  while (!todo.empty()) {
    const Widget* at = todo.back();
    todo.pop_back();
    if (at == w) return true;
    for (const Widget* c : at->children()) todo.push_back(c);
  }
  return false;
}

void Screen::releaseCapture(bool pointerStillInWindow, int modifiers) {
  nanogui::ref<Widget> w = mCapture;
  int button = mCaptureButton;
  mCapture = nullptr;
  mCaptureButton = -1;
  mDragActive = false;
  mDragWidget = nullptr;
  if (!w) return;
  // A widget no longer shown (its dialog may have been answered from the
  // keyboard meanwhile) is told the pointer was released just outside it.
  Vector2i p = w->position() - Vector2i(1, 1);
  if (pointerStillInWindow && inTree(w.get()) && w->visibleRecursive())
    p = mMousePos - w->parent()->absolutePosition();
  w->mouseButtonEvent(p, button, false, modifiers);
}

namespace {

// The innermost shown widget at p (in w's parent's coordinates), the
// topmost where siblings overlap.
Widget* shownWidgetAt(Widget* w, const Vector2i& p) {
  const Vector2i inner = p - w->position();
  const auto& children = w->children();
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if ((*it)->visible() && (*it)->contains(inner)) return shownWidgetAt(*it, inner);
  return w;
}

}  // namespace

void Screen::syncHover() {
  keepOverlaysOnTop();
  std::vector<nanogui::ref<Widget>> now;
  if (mPointerInside && contains(mMousePos))
    for (Widget* w = shownWidgetAt(this, mMousePos); w && w != this; w = w->parent())
      now.push_back(w);
  auto in = [](const std::vector<nanogui::ref<Widget>>& ws, const Widget* w) {
    return std::any_of(ws.begin(), ws.end(), [w](const auto& x) { return x.get() == w; });
  };
  auto tell = [this](Widget* w, bool enter) {
    Widget* parent = w->parent();
    w->mouseEnterEvent(mMousePos - (parent ? parent->absolutePosition() : Vector2i(0, 0)), enter);
    mDirty = true;
  };
  for (auto& w : mHovered)
    if (!in(now, w.get()) && hovered(w.get())) tell(w.get(), false);
  for (auto& w : now)
    if (!hovered(w.get())) tell(w.get(), true);
  mHovered = std::move(now);
}

bool Screen::cursorPosCallbackEvent(double x, double y) {
  mPointerInside = true;
  bool handled = nanogui::Screen::cursorPosCallbackEvent(x, y);
  syncHover();
  return handled;
}

void Screen::cursorEnterCallbackEvent(bool entered) {
  mPointerInside = entered;
  mDirty = true;
}

bool Screen::mouseButtonCallbackEvent(int button, int action, int modifiers) {
  if (action == GLFW_PRESS) {
    hideFocusRing(*this);
    bool handled = nanogui::Screen::mouseButtonCallbackEvent(button, action, modifiers);
    if (!mCapture && mDragActive && mDragWidget) {
      mCapture = mDragWidget;
      mCaptureButton = button;
    }
    return handled;
  }
  if (mCapture && button == mCaptureButton && findWidget(mMousePos) != mCapture.get())
    releaseCapture(true, modifiers);
  else if (button == mCaptureButton)
    mCapture = nullptr, mCaptureButton = -1;
  return nanogui::Screen::mouseButtonCallbackEvent(button, action, modifiers);
}

void Screen::windowFocusCallbackEvent(bool focused) {
  mDirty = true;
  if (!focused) {
    // A release lost to another window must still reach the pressed widget.
    if (mCapture) releaseCapture(false, mModifiers);
    mMouseState = 0;
  }
  focusEvent(focused);
}

void Screen::windowCloseCallbackEvent() {
  glfwSetWindowShouldClose(mGLFWWindow, GLFW_FALSE);
  if (mCloseIntercept)
    mCloseIntercept();
  else
    quit(0);
}

bool Screen::keyboardEvent(int key, int scancode, int action, int modifiers) {
  Overlay* top = topOverlay();
  if (action == GLFW_PRESS) {
    for (const auto& s : mShortcuts) {
      if (s.key == key && s.modifiers == (modifiers & kModifierMask)) {
        s.handler();
        return true;
      }
    }
    // The top dialog's controls, or the page's when no dialog shows.
    Widget* scope = top ? static_cast<Widget*>(top) : mSurface;
    if (key == GLFW_KEY_TAB) {
      moveFocus(*this, scope, (modifiers & GLFW_MOD_SHIFT) ? -1 : 1);
      return true;
    }
    if (pressFocused(*this, scope, key)) return true;
    if (top && top->answerKey(key)) return true;
  }
  if (top && !focusInside(top)) return true;
  return nanogui::Screen::keyboardEvent(key, scancode, action, modifiers);
}

bool Screen::keyboardCharacterEvent(unsigned int codepoint) {
  if (Overlay* top = topOverlay(); top && !focusInside(top)) return true;
  return nanogui::Screen::keyboardCharacterEvent(codepoint);
}

bool Screen::resizeEvent(const Vector2i& size) {
  relayout();  // and a frame
  return nanogui::Screen::resizeEvent(size);
}

void Screen::draw(NVGcontext* ctx) {
  releaseTooltipHold();
  keepOverlaysOnTop();
  nanogui::Screen::draw(ctx);
  drawTooltip(*this, ctx);
  mHeldInteraction = mLastInteraction;
  mLastInteraction = kTooltipHeld;
}

void Screen::addOverlay(Overlay* o) {
  mOverlays.push_back(o);
}

void Screen::removeOverlay(Overlay* o) {
  mOverlays.erase(std::remove(mOverlays.begin(), mOverlays.end(), o), mOverlays.end());
}

void Screen::raiseOverlay(Overlay* o) {
  removeOverlay(o);
  mOverlays.push_back(o);
  keepOverlaysOnTop();
}

Overlay* Screen::topOverlay() const {
  for (auto it = mOverlays.rbegin(); it != mOverlays.rend(); ++it)
    if ((*it)->visible() && (*it)->parent() == this) return *it;
  return nullptr;
}

bool Screen::focusInside(const Widget* w) const {
  return std::find(mFocusPath.begin(), mFocusPath.end(), w) != mFocusPath.end();
}

void Screen::keepOverlaysOnTop() {
  // Focus changes raise nanogui windows; overlays stay above the surface.
  for (Overlay* o : mOverlays) {
    auto it = std::find(mChildren.begin(), mChildren.end(), o);
    if (it == mChildren.end()) continue;
    mChildren.erase(it);
    mChildren.push_back(o);
  }
}

namespace {
// nanogui keeps the hover flag protected and offers no getter.
struct HoverFlag : Widget {
  static bool of(const Widget* w) { return w->*(&HoverFlag::mMouseFocus); }
};
}  // namespace

bool hovered(const Widget* w) {
  return HoverFlag::of(w);
}

Screen* screenOf(Widget* w) {
  for (; w; w = w->parent())
    if (auto* s = dynamic_cast<Screen*>(w)) return s;
  return nullptr;
}

void removeChildren(Widget* w) {
  Screen* s = screenOf(w);
  while (w->childCount() > 0) {
    if (s) {
      s->removeWidget(w->childAt(0));
    } else {
      w->removeChild(0);
    }
  }
}

}  // namespace kvn::kit
