/*
 * Wraps nanogui's screen with a drawing and event loop. A process-wide map from GLFW window to
 * Screen lets capture-free GLFW callbacks reach the right object. Other threads queue work with
 * post, under a mutex, and wake the loop; PostBatch holds one thread's posts and sends them
 * together. Each turn runs queued tasks, relays out only when layout inputs changed, and compares
 * widget placement with the last drawn frame to choose between a full redraw and a clipped
 * repaint. Drawing goes to a kept framebuffer, then either a changed rectangle or the whole buffer
 * is shown. Pointer capture, hover, overlays kept above the surface, shortcuts and focus are
 * handled around nanogui's own event code.
 */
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
#include "ui/kit/present.h"
#include "ui/kit/style.h"
#include "ui/kit/tooltip.h"

namespace kvn::kit {

using nanogui::Vector2i;
using nanogui::Widget;

namespace {

// Shortcuts compare only these four modifiers, so the lock-key bits GLFW may report do not stop a
// match.
constexpr int kModifierMask = GLFW_MOD_SHIFT | GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;
// Thirty frames a second while something animates.
constexpr double kAnimationFrame = 1.0 / 30;

// Allocated once and never destroyed, so callbacks can still look windows up during static
// destruction.
std::map<GLFWwindow*, Screen*>& screens() {
  static auto* m = new std::map<GLFWwindow*, Screen*>;
  return *m;
}

// Null for a window whose Screen was never registered or has been destroyed, so callbacks for it
// do nothing.
Screen* screenOf(GLFWwindow* w) {
  auto it = screens().find(w);
  return it == screens().end() ? nullptr : it->second;
}

// Top-level children: the surface and the overlays fill the window; anything
// else nanogui puts there (its own popups) keeps its preferred size.
class ScreenLayout : public nanogui::Layout {
 public:
  // The window's size decides the top level; children cannot grow it.
  Vector2i preferredSize(NVGcontext*, const Widget* w) const override { return w->size(); }
  void performLayout(NVGcontext* ctx, Widget* w) const override {
    for (Widget* c : w->children()) {
      if (dynamic_cast<Surface*>(c) || dynamic_cast<Overlay*>(c)) {
        place(ctx, c, {0, 0}, w->size());
      } else {
        // Other children keep their position and get only their minimum size.
        c->setSize(minSize(ctx, c));
        c->performLayout(ctx);
      }
    }
  }
};

}  // namespace

// Fails when DISPLAY is unset or empty, or when nanogui::init throws.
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

// _Exit skips atexit handlers and static destructors, so buffered output is flushed by hand first.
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

// The GLFW callbacks are replaced with lambdas that capture nothing, so they can convert to
// function pointers. That is why each one finds its Screen through the map registered just before
// them.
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
    // Only marks the screen dirty; the frame is drawn in the next turn.
    if (Screen* s = screenOf(w)) s->mDirty = true;
  });
}

// After erasing, callbacks still arriving for this window find no Screen and are ignored.
Screen::~Screen() {
  screens().erase(mGLFWWindow);
}

namespace {

// What this thread holds back from one screen.
struct HeldPosts {
  // The screen whose posts are held; a batch for another screen holds nothing while this one is
  // open.
  Screen* screen = nullptr;
  // Nesting count: only the outermost batch's destructor sends the held tasks.
  int depth = 0;
  std::vector<std::function<void()>> tasks;
};
thread_local HeldPosts t_held;

}  // namespace

// Holds nothing if screen is null or a batch for a different screen is already open on this
// thread. That batch's posts then go straight to the queue.
PostBatch::PostBatch(Screen* screen) {
  if (!screen || (t_held.depth > 0 && t_held.screen != screen)) return;
  t_held.screen = screen;
  ++t_held.depth;
  holding_ = true;
}

PostBatch::~PostBatch() {
  // With nesting at depth 2, the inner destructor only drops the depth to 1. The outer one sends
  // all held tasks under one lock and one wake-up. Swapping first leaves the thread's list empty
  // before postAll runs.
  if (!holding_ || --t_held.depth > 0) return;
  std::vector<std::function<void()>> tasks;
  tasks.swap(t_held.tasks);
  if (!tasks.empty()) t_held.screen->postAll(std::move(tasks));
}

// glfwPostEmptyEvent wakes the loop if it is blocked in glfwWaitEvents, so the task runs without
// waiting for input.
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
  runPosted();
}

// Tasks run outside the lock, so a task can post again without deadlock; such a task waits for the
// next call. Returns whether any task ran.
bool Screen::runPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mMutex);
    batch.swap(mPosted);
  }
  for (auto& task : batch) task();
  return !batch.empty();
}

void Screen::addShortcut(int key, int modifiers, std::function<void()> handler) {
  mShortcuts.push_back({key, modifiers & kModifierMask, std::move(handler)});
}

namespace {

// The sizes window managers ask for, made from the picture decoded once at
// the largest of them.
std::optional<std::vector<Bitmap>> iconSizes(std::span<const uint8_t> png) {
  // Decoding is capped at 256, and each size scales the longest side. For example, a 200x100
  // picture skips 256 and gives 128x64, 64x32, 48x24, 32x16 and 16x8. A picture smaller than 16 on
  // both sides matches no size and is used as decoded.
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
  // The GLFWimage entries point into the bitmaps' pixel vectors, so sizes must stay alive and
  // unchanged through the call.
  for (auto& b : sizes) images.push_back({b.width, b.height, b.rgba.data()});
  glfwSetWindowIcon(mGLFWWindow, static_cast<int>(images.size()), images.data());
}

bool Screen::setIconPng(std::span<const uint8_t> png) {
  auto sizes = iconSizes(png);
  if (!sizes) return false;
  setIcon(*sizes);
  return true;
}

// Before the first frame, the span is only stored, and turn calls this again after frame 1. Later,
// the decode runs on a task and setIcon is posted back to the loop thread. The bytes must stay
// valid until that task has decoded them.
void Screen::setIconPngLater(std::span<const uint8_t> png) {
  // A large picture's decode would compete with the first frame.
  if (mFrames == 0) {
    mIconAfterFirstFrame = png;
    return;
  }
  startTask("kvn-icon", [this, png] {
    auto sizes = iconSizes(png);
    if (sizes) post([this, s = std::move(*sizes)]() mutable { setIcon(s); });
  });
}

void Screen::setMinimumSize(const Vector2i& size) {
  // Only a minimum; GLFW_DONT_CARE leaves the maximum unbounded.
  glfwSetWindowSizeLimits(mGLFWWindow, size.x(), size.y(), GLFW_DONT_CARE, GLFW_DONT_CARE);
}

void Screen::removeWidget(Widget* w) {
  // nanogui keeps a removed widget's parent pointer: ask the parent.
  if (!w || !w->parent() || w->parent()->childIndex(w) < 0) return;
  // Focus is cleared if w or any of its descendants is on the focus path.
  if (focusInside(w)) updateFocus(nullptr);
  // A drag is cancelled if the dragged widget is w or lies inside it.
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

// Layout inputs are recorded before and after a pass, and a second pass runs only if they differ.
// For example, a label that wraps at its new, narrower width reports a taller preferred size, and
// the second pass gives it that height.
void Screen::relayout() {
  ++mRelayouts;
  mRelayoutPending = false;
  mDirty = true;
  layoutInputs(mInputs);
  performLayout();
  ++mLayoutPasses;
  layoutInputs(mLaidOut);
  // Text that wraps may measure differently at the width it was given.
  if (mLaidOut != mInputs) {
    performLayout();
    ++mLayoutPasses;
    layoutInputs(mLaidOut);
  }
}

void Screen::run() {
  setVisible(true);
  relayout();
  // processEvents(-1) passes no timeout of its own, so waits end only on events, animation frames
  // or tooltips.
  for (;;) processEvents(-1);
}

// Undoes draw's substitution, so input-time comparisons see the real last interaction again.
void Screen::releaseTooltipHold() {
  if (mLastInteraction == kTooltipHeld) mLastInteraction = mHeldInteraction;
}

// Order matters. Posted tasks may change widgets, a pending relayout runs only if the inputs
// really changed, and moves are turned into damage before hover and drawing decide what to
// repaint.
void Screen::turn() {
  releaseTooltipHold();
  bool changed = runPosted();
  if (mRelayoutPending) {
    mRelayoutPending = false;
    layoutInputs(mInputs);
    if (mInputs != mLaidOut) {
      // relayout sets mDirty. Restoring the previous value keeps a relayout from forcing a full
      // redraw, and damageMoves then repaints only what moved.
      const bool whole = mDirty;
      relayout();
      mDirty = whole;
    }
    changed = true;
  }
  if (changed && !mDirty) damageMoves();
  syncHover();
  // Input marks its time; any of it may change what is shown.
  if (mLastInteraction != mDrawnInteraction) mDirty = true;
  const double now = glfwGetTime();
  // The 0.9 tolerates a wait that ends slightly early. With 1/30 ≈ 0.0333 s, a wake after 0.031 s
  // still counts as due, since the threshold is 0.03 s.
  const bool animationDue = mAnimating && now - mLastFrame >= kAnimationFrame * 0.9;
  if (animationDue) mDirty = true;
  if (!mDirty && !mDamaged) return;
  // Only damage is pending, so the frame is clipped to the damaged rectangle.
  if (!mDirty) mClip = mDamage;
  // Widgets that animate draw in full frames only, and ask again there.
  if (mDirty) mAnimating = false;
  mDirty = mDamaged = false;
  mDrawnInteraction = mLastInteraction;
  mLastFrame = now;
  drawAll();
  // The first drawn frame releases the icon decode that setIconPngLater deferred.
  if (++mFrames == 1 && mIconAfterFirstFrame) {
    setIconPngLater(*mIconAfterFirstFrame);
    mIconAfterFirstFrame.reset();
  }
}

// A snapshot used to tell whether a relayout would change anything. Preferred sizes are read only
// for shown leaves, and hidden subtrees are not entered, so changes inside them count only once
// they show.
void Screen::layoutInputs(std::vector<LayoutInput>& out) {
  out.clear();
  // The root entry records the screen's size and child count, so a resize or a new top-level child
  // changes the snapshot.
  out.push_back({this, nullptr, {0, 0}, mSize, childCount(), true});
  // Depth first, children in order.
  auto visit = [&](auto& self, const Widget* w) -> void {
    for (const Widget* c : w->children()) {
      // What is hidden counts once it shows, and then its visibility changed.
      const bool leaf = c->childCount() == 0, shown = c->visible();
      out.push_back({c, c->layout(), leaf && shown ? c->preferredSize(mNVGContext) : Vector2i(0, 0),
                     c->fixedSize(), c->childCount(), shown});
      if (shown && !leaf) self(self, c);
    }
  };
  visit(visit, this);
}

// Absolute rectangles of shown widgets, depth first, with whether each is enabled. This is what
// damageMoves compares between frames.
void Screen::placement(std::vector<Placed>& out) {
  out.clear();
  auto visit = [&](auto& self, const Widget* w, Vector2i origin) -> void {
    for (const Widget* c : w->children()) {
      if (!c->visible()) continue;
      const Vector2i p = origin + c->position();
      out.push_back({c, {p.x(), p.y(), c->width(), c->height()}, c->enabled()});
      self(self, c, p);
    }
  };
  visit(visit, this, Vector2i(0, 0));
}

// Each rectangle grows by 2 pixels, is clipped to the window, and is merged into one bounding
// rectangle. For example, {10,10,5,5} becomes {8,8,9,9}; adding {100,50,10,10} (grown to
// {98,48,14,14}) makes {8,8,104,54}.
void Screen::addDamage(const Area& a) {
  // A little more than the widget: some draw a pixel beyond their bounds.
  constexpr int kMargin = 2;
  const int x0 = std::max(0, a.x - kMargin), y0 = std::max(0, a.y - kMargin);
  const int x1 = std::min(mSize.x(), a.x + a.w + kMargin);
  const int y1 = std::min(mSize.y(), a.y + a.h + kMargin);
  if (x1 <= x0 || y1 <= y0) return;
  if (!mDamaged) {
    mDamage = {x0, y0, x1 - x0, y1 - y0};
    mDamaged = true;
    return;
  }
  const int ux0 = std::min(x0, mDamage.x), uy0 = std::min(y0, mDamage.y);
  const int ux1 = std::max(x1, mDamage.x + mDamage.w), uy1 = std::max(y1, mDamage.y + mDamage.h);
  mDamage = {ux0, uy0, ux1 - ux0, uy1 - uy0};
}

// Walks up from w, clipping its rectangle to each parent's size and then moving it into the
// grandparent's coordinates. A hidden or detached widget on the way means nothing of w shows, so
// nothing is damaged.
void Screen::damage(const Widget* w) {
  // What changes while it is drawn is drawn as it is now.
  if (mDirty || mDrawing || !w) return;
  // nanogui clips each widget to its parents: only what shows of w counts,
  // in its parent's coordinates as the walk goes up.
  int x0 = w->position().x(), y0 = w->position().y();
  int x1 = x0 + w->width(), y1 = y0 + w->height();
  for (const Widget* c = w; c != this; c = c->parent()) {
    // nanogui keeps a removed widget's parent pointer: ask the parent.
    const Widget* p = c->parent();
    if (!p || !c->visible() || p->childIndex(const_cast<Widget*>(c)) < 0) return;
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, p->width()), y1 = std::min(y1, p->height());
    if (p == this) break;
    x0 += p->position().x(), x1 += p->position().x();
    y0 += p->position().y(), y1 += p->position().y();
  }
  if (x1 > x0 && y1 > y0) addDamage({x0, y0, x1 - x0, y1 - y0});
}

// Relies on widgets appearing in the same depth-first order in both frames. A different count, or
// a different widget at some index, forces a full redraw. A changed rectangle or enabled state
// damages both the old and the new area.
void Screen::damageMoves() {
  placement(mPlaced);
  if (mPlaced.size() != mDrawn.size()) {
    mDirty = true;
    return;
  }
  for (size_t i = 0; i < mPlaced.size(); ++i) {
    const Placed &now = mPlaced[i], &was = mDrawn[i];
    // Something appeared or went: most of the window changes anyway.
    if (now.w != was.w) {
      mDirty = true;
      return;
    }
    if (now.enabled == was.enabled && now.at.x == was.at.x && now.at.y == was.at.y &&
        now.at.w == was.at.w && now.at.h == was.at.h)
      continue;
    addDamage(was.at);
    addDamage(now.at);
  }
}

// A turn runs before waiting, to draw what is pending, and after, to handle what the wait
// delivered. For example, while animating with timeout 0.5 the wait is 1/30 s. With no animation
// and no tooltip it is 0.5, and with timeout -1 it is unbounded.
void Screen::processEvents(double timeoutSeconds) {
  turn();
  const std::optional<double> tip = tooltipFrameIn(*this);
  // A tooltip due now turns on animation frames so it appears on the next frame.
  if (tip == 0.0) mAnimating = true;
  // The longest wait: until the next animation frame, or the tooltip's.
  std::optional<double> until;
  if (mAnimating)
    until = kAnimationFrame;
  else if (tip)
    until = *tip;
  if (timeoutSeconds >= 0) until = std::min(until.value_or(timeoutSeconds), timeoutSeconds);
  if (until)
    glfwWaitEventsTimeout(*until);
  else
    glfwWaitEvents();
  turn();
}

// An iterative walk of the whole tree, hidden widgets included.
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
  // Capture state is cleared before the widget is called, so a handler that presses or captures
  // again starts from a clean state. The reference keeps the widget alive during the call.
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

// Overlays are raised first so the hit test matches drawing order. The chain runs from the
// innermost widget under the pointer up to a child of the screen. Enter and leave are sent only
// where the widget's own hover flag disagrees, so no widget is told twice.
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
  // Motion implies the pointer is in the window even if no enter event came.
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
    // If nanogui started a drag, its widget captures the pointer until this button is released.
    if (!mCapture && mDragActive && mDragWidget) {
      mCapture = mDragWidget;
      mCaptureButton = button;
    }
    return handled;
  }
  // A release outside the capturing widget is delivered to it by releaseCapture, with the
  // pointer's position in its parent's coordinates.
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
    // Clears nanogui's record of held buttons, whose releases went to another window.
    mMouseState = 0;
  }
  focusEvent(focused);
}

void Screen::windowCloseCallbackEvent() {
  // The close request is cancelled first, so only the intercept or quit decides.
  glfwSetWindowShouldClose(mGLFWWindow, GLFW_FALSE);
  if (mCloseIntercept)
    mCloseIntercept();
  else
    quit(0);
}

// Shortcuts win over everything on a press. Tab moves focus within the top dialog or the page, and
// then the focused control and the dialog's own keys are tried. While a dialog shows, keys reach
// nanogui only if focus is inside it, so the page beneath gets none.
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
  // The relayout runs before nanogui's resize handling.
  relayout();  // and a frame
  return nanogui::Screen::resizeEvent(size);
}

void Screen::draw(NVGcontext* ctx) {
  releaseTooltipHold();
  keepOverlaysOnTop();
  // Left in place for the tooltip nanogui draws after the widgets.
  if (mClip) nvgScissor(ctx, mClip->x, mClip->y, mClip->w, mClip->h);
  nanogui::Screen::draw(ctx);
  drawTooltip(*this, ctx);
  // The interaction value drawn with is saved and replaced by kTooltipHeld until
  // releaseTooltipHold puts it back at the next turn or draw.
  mHeldInteraction = mLastInteraction;
  mLastInteraction = kTooltipHeld;
}

// Returns true only when the existing buffer already has this size. A new or resized buffer has
// undefined contents, which is why drawAll then drops the clip and repaints everything.
bool Screen::keepBuffer(int w, int h) {
  if (mFbo && w == mFboW && h == mFboH) return true;
  if (!mFbo) {
    glGenFramebuffers(1, &mFbo);
    glGenRenderbuffers(1, &mColorBuffer);
    glGenRenderbuffers(1, &mDepthStencil);
  }
  glBindRenderbuffer(GL_RENDERBUFFER, mColorBuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
  // NanoVG fills through the stencil.
  glBindRenderbuffer(GL_RENDERBUFFER, mDepthStencil);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, mFbo);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, mColorBuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                            mDepthStencil);
  mFboW = w;
  mFboH = h;
  return false;
}

void Screen::drawAll() {
  glfwMakeContextCurrent(mGLFWWindow);
  int w = 0, h = 0;
  glfwGetFramebufferSize(mGLFWWindow, &w, &h);
  // Short-circuiting keeps keepBuffer from being called with an empty size.
  if (w <= 0 || h <= 0 || !keepBuffer(w, h)) mClip.reset();
  if (w <= 0 || h <= 0) return;
  glBindFramebuffer(GL_FRAMEBUFFER, mFbo);
  glViewport(0, 0, w, h);
  const std::optional<Pixels> part = mClip ? std::optional(pixels(*mClip, h)) : std::nullopt;
  if (part) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(part->x, part->y, part->w, part->h);
  }
  glClearColor(mBackground[0], mBackground[1], mBackground[2], mBackground[3]);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  mLastRepaint = mClip.value_or(Area{0, 0, mSize.x(), mSize.y()});
  // Damage reported while drawing is ignored by damage().
  mDrawing = true;
  mCulled.clear();
  // Widgets that fall outside the repainted area are hidden for this draw so nanogui skips them,
  // and they are shown again right after.
  cull(this, {0, 0}, mLastRepaint);
  drawContents();
  drawWidgets();
  for (Widget* c : mCulled) c->setVisible(true);
  mDrawing = false;
  mClip.reset();
  present(w, h, part);
  // What the next changes are compared with.
  placement(mDrawn);
}

// For example, with pixel ratio 2, area {10,20,30,40} and buffer height 600 give x 20, y 600 - 120
// = 480, w 60 and h 80.
Screen::Pixels Screen::pixels(const Area& a, int bufferHeight) const {
  // GL counts rows from the bottom.
  const float k = mPixelRatio;
  return {static_cast<int>(a.x * k), bufferHeight - static_cast<int>((a.y + a.h) * k),
          static_cast<int>(a.w * k), static_cast<int>(a.h * k)};
}

void Screen::present(int w, int h, const std::optional<Pixels>& part) {
  // A swap shows the whole back buffer, which is undefined after the last
  // swap: the kept buffer is copied whole then.
  const bool alone = part && mPresentParts && canPresentPart(mGLFWWindow);
  const Pixels p = alone ? *part : Pixels{0, 0, w, h};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, mFbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glBlitFramebuffer(p.x, p.y, p.x + p.w, p.y + p.h, p.x, p.y, p.x + p.w, p.y + p.h,
                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (alone)
    presentPart(mGLFWWindow, p.x, p.y, p.w, p.h);
  else
    glfwSwapBuffers(mGLFWWindow);
}

// A widget under the pointer is kept and passes its parent's shown area down unchanged, so its
// hovered descendants are kept as well.
void Screen::cull(Widget* w, const Vector2i& origin, const Area& shown) {
  // nanogui clips each widget to its own area and its parents': one outside
  // what is shown of its parent, or of the repainted part, draws nothing.
  // Those under the pointer are kept for the tooltip nanogui draws.
  for (Widget* c : w->children()) {
    if (!c->visible()) continue;
    const Vector2i p = origin + c->position();
    const int x0 = std::max(p.x(), shown.x), y0 = std::max(p.y(), shown.y);
    const int x1 = std::min(p.x() + c->width(), shown.x + shown.w);
    const int y1 = std::min(p.y() + c->height(), shown.y + shown.h);
    const bool pointed =
        std::any_of(mHovered.begin(), mHovered.end(), [c](const auto& h) { return h.get() == c; });
    if ((x1 <= x0 || y1 <= y0) && !pointed) {
      c->setVisible(false);
      mCulled.push_back(c);
      continue;
    }
    cull(c, p, pointed ? shown : Area{x0, y0, x1 - x0, y1 - y0});
  }
}

// Empty before the first draw. Rows are flipped because GL reads bottom first, so row 0 of the
// result is the top. Sizes are buffer pixels, not window units.
std::vector<uint8_t> Screen::contents() {
  std::vector<uint8_t> out;
  if (!mFbo) return out;
  glfwMakeContextCurrent(mGLFWWindow);
  const size_t row = static_cast<size_t>(mFboW) * 4;
  std::vector<uint8_t> pixels(row * mFboH);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, mFbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, mFboW, mFboH, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  out.resize(pixels.size());
  for (int y = 0; y < mFboH; ++y)
    std::copy_n(pixels.begin() + static_cast<ptrdiff_t>((mFboH - 1 - y) * row), row,
                out.begin() + static_cast<ptrdiff_t>(y * row));
  return out;
}

// The list order is the stacking order, with the last overlay on top.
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

// The topmost overlay that is shown and still a direct child of the screen.
Overlay* Screen::topOverlay() const {
  for (auto it = mOverlays.rbegin(); it != mOverlays.rend(); ++it)
    if ((*it)->visible() && (*it)->parent() == this) return *it;
  return nullptr;
}

bool Screen::focusInside(const Widget* w) const {
  return std::find(mFocusPath.begin(), mFocusPath.end(), w) != mFocusPath.end();
}

// Moving each overlay to the end in list order leaves them above the other children, in the same
// relative order as mOverlays.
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
  // A pointer to a protected member, taken through a derived class, can be applied to a base
  // object; that is how the flag is read.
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

// A tree not attached to a screen has a root that is not a Screen, and then nothing is damaged.
void damage(const Widget* w) {
  // Only the top of the tree can be the screen.
  const Widget* top = w;
  while (top && top->parent()) top = top->parent();
  if (auto* s = dynamic_cast<const Screen*>(top)) const_cast<Screen*>(s)->damage(w);
}

// Inside a screen, children go through removeWidget so that focus and drag inside them are
// cleared; elsewhere they are removed directly.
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
