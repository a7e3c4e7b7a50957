// The one window: nanogui's Screen with what the program needs of it. Work
// posted from any thread runs on the event loop's thread in the order it was
// posted; the close button, shortcuts, the icon and mouse capture are here.
// Frames are drawn only for what changed on screen: widgets report their
// changes (damage), moves and visibility changes are found by comparing the
// shown tree with the last frame's, and only the changed area is repainted
// into a buffer the window keeps, then shown (that area alone where the
// driver can).
#pragma once

#include <nanogui/screen.h>
#include <nanogui/window.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvn::kit {

class Overlay;
struct Bitmap;

// Opens the toolkit; false when there is no display to open a window on.
bool initToolkit();

// Flushes standard error and output and ends the process at once: no
// destructor runs while other threads still use long-lived objects.
[[noreturn]] void exitProcess(int status);

// A frameless full-window surface that holds the page content. nanogui's
// popups need a window among their ancestors, so content lives in one.
class Surface : public nanogui::Window {
 public:
  explicit Surface(nanogui::Widget* parent);
  void draw(NVGcontext* ctx) override { Widget::draw(ctx); }
  bool mouseDragEvent(const nanogui::Vector2i& p, const nanogui::Vector2i& rel, int button,
                      int modifiers) override;
};

class Screen : public nanogui::Screen {
 public:
  Screen(const nanogui::Vector2i& size, const std::string& title, bool resizable = true);
  ~Screen() override;

  // Any thread; never blocks on the event loop. Runs FIFO on its thread.
  // While this thread holds a PostBatch on this screen, the task waits in
  // the batch instead.
  void post(std::function<void()> task);
  // Any thread: ends the loop and the process with the status.
  [[noreturn]] static void quit(int status) { exitProcess(status); }

  // Runs instead of closing when the user closes the window; without one
  // closing quits with status 0.
  void setCloseIntercept(std::function<void()> intercept) {
    mCloseIntercept = std::move(intercept);
  }
  // Fires on the key press (not on repeat) with exactly these modifiers.
  void addShortcut(int key, int modifiers, std::function<void()> handler);
  // The window cannot be made smaller than this.
  void setMinimumSize(const nanogui::Vector2i& size);
  // When input last came (glfwGetTime()); whether the pointer is over the
  // window.
  double lastInteraction() const {
    return mLastInteraction == kTooltipHeld ? mHeldInteraction : mLastInteraction;
  }
  bool pointerInside() const { return mPointerInside; }
  // False when the bytes do not decode; the window keeps its icon then.
  bool setIconPng(std::span<const uint8_t> png);
  // The same without waiting: decoded on a task of its own once the first
  // frame is drawn, set on the loop's thread. png must stay valid for the
  // whole run, and the screen with it.
  void setIconPngLater(std::span<const uint8_t> png);

  // The page content: replaces whatever was there, fills the window.
  void setContent(nanogui::Widget* content);
  nanogui::Widget* surface() { return mSurface; }
  // Takes a widget out of its parent, when it is in one. nanogui keeps raw
  // pointers to the focused and the dragged widget, so those are let go of
  // first.
  void removeWidget(nanogui::Widget* w);

  // Lays out, and once more when text that wraps measures differently at
  // its new width. Everything is drawn again.
  void relayout();
  // Loop thread: a relayout before the next frame. Asks within one turn of
  // the loop share one relayout, and the frame never shows the old layout.
  // None runs when no widget's preferred size, visibility or place in the
  // tree changed since the last one.
  void requestRelayout() { mRelayoutPending = true; }
  // Loop thread: w shows something new. Only its area is drawn again, and
  // only while it is shown: in this window's tree, it and its parents
  // visible.
  void damage(const nanogui::Widget* w);
  // Loop thread: the next frame draws everything.
  void damageAll() { mDirty = true; }
  // Shows the window and runs the event loop; ends only through quit.
  [[noreturn]] void run();
  // The posted work and a frame when anything changed, then waiting for
  // events (at most timeoutSeconds; < 0: no limit), then the same again.
  void processEvents(double timeoutSeconds);
  // Called while drawing by widgets that animate: another frame follows soon.
  void requestAnimation() { mAnimating = true; }
  // Frames the loop has drawn and relayouts done so far (loop thread).
  int framesDrawn() const { return mFrames; }
  int relayouts() const { return mRelayouts; }
  int layoutPasses() const { return mLayoutPasses; }
  // The part of the window the last frame repainted, in window coordinates.
  struct Area {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Area lastRepaint() const { return mLastRepaint; }
  // The window's contents as last drawn: RGBA rows from top to bottom.
  std::vector<uint8_t> contents();
  // Whether a frame that repainted a part shows only that part, where the
  // driver can (on by default); off, every frame swaps the whole window.
  // For comparing the two in tests and benchmarks.
  void setPresentParts(bool on) { mPresentParts = on; }

  // Event entry points, also called by GLFW.
  bool cursorPosCallbackEvent(double x, double y);
  void cursorEnterCallbackEvent(bool entered);
  bool mouseButtonCallbackEvent(int button, int action, int modifiers);
  void windowCloseCallbackEvent();
  void windowFocusCallbackEvent(bool focused);

  // nanogui hooks.
  void onIdleLoopTasks() override;
  bool keyboardEvent(int key, int scancode, int action, int modifiers) override;
  bool keyboardCharacterEvent(unsigned int codepoint) override;
  bool resizeEvent(const nanogui::Vector2i& size) override;
  void draw(NVGcontext* ctx) override;
  // Repaints the damaged area (everything when nothing says otherwise) into
  // the kept buffer and shows it.
  void drawAll() override;

  // Overlays register themselves; the last shown one is on top.
  void addOverlay(Overlay* o);
  void removeOverlay(Overlay* o);
  void raiseOverlay(Overlay* o);
  Overlay* topOverlay() const;
  bool focusInside(const nanogui::Widget* w) const;
  // The widget that has the focus, or null.
  nanogui::Widget* focusedWidget() const {
    return mFocusPath.empty() ? nullptr : mFocusPath.front();
  }

 private:
  struct Shortcut {
    int key;
    int modifiers;
    std::function<void()> handler;
  };
  // What a layout depends on, per widget in the shown tree in order; a
  // hidden widget is there without its children.
  struct LayoutInput {
    const nanogui::Widget* w;
    const nanogui::Layout* layout;
    nanogui::Vector2i preferred;  // leaves only
    nanogui::Vector2i fixed;
    int children;
    bool visible;
    bool operator==(const LayoutInput&) const = default;
  };
  // Where each shown widget is, in window coordinates, in tree order.
  struct Placed {
    const nanogui::Widget* w;
    Area at;
    bool enabled;
  };
  friend class PostBatch;
  // Posted work, a pending relayout, then a frame if anything changed.
  void turn();
  // True when any posted work ran.
  bool runPosted();
  void layoutInputs(std::vector<LayoutInput>& out);
  void placement(std::vector<Placed>& out);
  void addDamage(const Area& a);
  // What moved, appeared or went since the last frame becomes damage.
  void damageMoves();
  // Hides for one frame what would draw nothing in the area shown.
  void cull(nanogui::Widget* w, const nanogui::Vector2i& origin, const Area& shown);
  // The kept buffer at the framebuffer's size; false when it was made anew.
  bool keepBuffer(int w, int h);
  // A part of the window in the framebuffer's pixels, rows from the bottom.
  struct Pixels {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Pixels pixels(const Area& a, int bufferHeight) const;
  // Shows the kept buffer: the part alone where it can, else all of it.
  void present(int w, int h, const std::optional<Pixels>& part);
  void setIcon(std::vector<Bitmap>& sizes);
  void postAll(std::vector<std::function<void()>> tasks);
  void releaseCapture(bool pointerStillInWindow, int modifiers);
  bool inTree(const nanogui::Widget* w) const;
  void keepOverlaysOnTop();
  // What lies under the pointer can change without it moving (a dialog, a
  // page change, the pointer leaving the window): those it has left are
  // told so, those it is now over too.
  void syncHover();

  std::mutex mMutex;
  std::deque<std::function<void()>> mPosted;  // guarded by mMutex
  std::function<void()> mCloseIntercept;
  std::vector<Shortcut> mShortcuts;
  std::vector<Overlay*> mOverlays;
  Surface* mSurface;
  std::vector<nanogui::ref<nanogui::Widget>> mHovered;
  bool mPointerInside = true;
  nanogui::ref<nanogui::Widget> mCapture;
  int mCaptureButton = -1;
  bool mAnimating = false;
  bool mRelayoutPending = false;
  // nanogui draws its own tooltips after the widgets, where the window's
  // edge clips them; the kit draws them instead. While a frame is drawn,
  // the last input's time reads as never, which keeps nanogui's from
  // showing; any input replaces it, and the kit reads the held time back.
  static constexpr double kTooltipHeld = 1e300;
  double mHeldInteraction = 0;
  void releaseTooltipHold();
  bool mDirty = true;     // everything is drawn on the next frame
  bool mDamaged = false;  // mDamage is drawn on the next frame
  bool mDrawing = false;
  Area mDamage;
  std::optional<Area> mClip;  // while drawing a part only
  Area mLastRepaint;
  std::vector<LayoutInput> mLaidOut, mInputs;  // as of the last layout; scratch
  std::vector<Placed> mDrawn, mPlaced;         // as of the last frame; scratch
  std::vector<nanogui::Widget*> mCulled;       // hidden while drawing
  unsigned mFbo = 0, mColorBuffer = 0, mDepthStencil = 0;
  int mFboW = 0, mFboH = 0;
  bool mPresentParts = true;
  int mLayoutPasses = 0;
  std::optional<std::span<const uint8_t>> mIconAfterFirstFrame;
  double mDrawnInteraction = -1;  // mLastInteraction as of the last frame
  double mLastFrame = 0;          // glfwGetTime() of the last frame
  int mFrames = 0;
  int mRelayouts = 0;
};

// Holds back what this thread posts to the screen until the outermost batch
// on this thread ends; then it all goes in at once, in order, so the loop
// never draws half of one change. A batch for another screen than the one
// already held is not held.
class PostBatch {
 public:
  explicit PostBatch(Screen* screen);
  ~PostBatch();
  PostBatch(const PostBatch&) = delete;
  PostBatch& operator=(const PostBatch&) = delete;

 private:
  bool holding_ = false;
};

// The pointer is over w, as the enter and leave events w was given say.
bool hovered(const nanogui::Widget* w);

// The screen w is shown in, or null (nanogui's own screen() throws then).
// A widget taken out of a parent that has gone since must have been taken
// out with removeWidget, which forgets the parent.
Screen* screenOf(nanogui::Widget* w);
// Tells w's screen, when it has one, that w shows something new.
void damage(const nanogui::Widget* w);
// Takes every child out of w, through w's screen when it has one (see
// Screen::removeWidget), so a page can be rebuilt while it is shown.
void removeChildren(nanogui::Widget* w);

}  // namespace kvn::kit
