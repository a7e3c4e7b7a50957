/*
 * Builds the window's modal dialogs on the event loop's thread while letting any thread create,
 * show and hide them. PopUp counts its posted work: a call made off the loop, or while earlier
 * work is still posted, is posted too, so builds, shows and hides run in call order. Only a call
 * on the loop with nothing pending runs at once. makeWrapDialog lays out a title, content and
 * centred buttons and sizes the panel; the info, confirm and form dialogs are built on it. The
 * progress dialogs use the toolkit's custom dialog with a shared chain of close callbacks, and
 * WindowDialogs passes all of these to the domain code.
 */
#include "ui/dialogs.h"

#include "platform/log.h"
#include "platform/mutex.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/shapes.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"
#include "ui/padded_layout.h"

namespace kvn {

using nanogui::Vector2i;
using nanogui::Widget;

namespace {

// A hidden dialog leaves the widget tree once the event that hid it is
// over (it may be hiding from inside its own button's handler).
void scheduleRemoval(kit::Overlay* o) {
  // keep holds the overlay until the posted check runs; that check skips removal when the overlay
  // was shown again or already left the tree.
  kit::Screen* s = o->kitScreen();
  nanogui::ref<kit::Overlay> keep(o);
  s->post([s, keep]() mutable {
    if (!keep->visible() && s->childIndex(keep.get()) >= 0) s->removeWidget(keep.get());
  });
}

void hideOverlay(kit::Overlay* o) {
  o->hide();
  scheduleRemoval(o);
}

// The 0 by 10 gap under the title and above the buttons.
void gap(Widget* parent) {
  new kit::Rect(parent, nanogui::Color(0, 0, 0, 0), {0, 10});
}

Widget* box(Widget* parent, nanogui::Layout* layout) {
  auto* w = new Widget(parent);
  w->setLayout(layout);
  return w;
}

// Keeps w alive across its removal, then adds it to the new parent; a widget with no parent is
// simply added.
void reparent(kit::Screen* s, Widget* w, Widget* to) {
  nanogui::ref<Widget> keep(w);
  if (w->parent() && w->parent()->childIndex(w) >= 0) s->removeWidget(w);
  to->addChild(w);
}

// content and bottom come without a parent. The body's border layout puts the title on top, the
// buttons at the bottom and the holder in the middle, with the content first placed inside a
// vertical scroll.
kit::Overlay* makeWrapDialog(const std::string& title, Widget* content, Widget* bottom) {
  kit::Screen* s = gui().window;
  NVGcontext* ctx = s->nvgContext();
  auto* o = new kit::Overlay(s, true, false);
  o->setPanelPadding(0);
  auto* frame = box(o->panel(), newPaddedLayout(wrapDialogPadding));
  auto* body = new Widget(frame);

  auto* titleRow = box(body, kit::vbox());
  kit::Text* titleText = kit::makeDialogTitle(titleRow, title);
  gap(titleRow);

  auto* bottomRow = box(body, kit::vbox());
  gap(bottomRow);
  auto* centred = box(bottomRow, kit::hbox());
  new kit::Spacer(centred);
  centred->addChild(bottom);
  new kit::Spacer(centred);

  auto* holder = box(body, new kit::StackLayout);
  auto* scroll = new kit::Scroll(holder, nanogui::Orientation::Vertical);
  scroll->addChild(content);
  body->setLayout(new kit::BorderLayout(titleRow, bottomRow, nullptr, nullptr));

  // Wrapping content takes the dialog's width before anything is measured.
  const int w = kit::dialogWidth(s);
  // The frame is placed at the dialog's width with no height before the content's minimum size is
  // measured.
  kit::place(ctx, frame, {0, 0}, {w, 0});
  kit::place(ctx, frame, {0, 0}, {w, 0});
  const int titleH = kit::Text::measure(ctx, title, titleText->textSize(), titleText->style()).y();
  // The height adds the title, the content's and button row's minimum heights and fixed spacing.
  // If it fits in half the window, the scroll is dropped and the content sits directly in the
  // holder; otherwise, in an 800-pixel-high window for example, the panel is 400 high and the
  // content scrolls.
  int h = titleH + kit::minSize(ctx, content).y() + kit::minSize(ctx, bottomRow).y() +
          5 * kit::spacing() + 20;
  if (h <= s->height() / 2) {
    reparent(s, content, holder);
    s->removeWidget(scroll);
  } else {
    h = s->height() / 2;
  }
  o->setPanelSize({w, h});
  // Placed again at the final size, so the layout uses the panel's height.
  kit::place(ctx, frame, {0, 0}, {w, h});
  kit::place(ctx, frame, {0, 0}, {w, h});
  return o;
}

// A row with 8 pixels between its buttons.
Widget* buttonRow() {
  return box(nullptr, kit::hbox(8));
}

kit::Text* plainText(const std::string& text) {
  return new kit::Text(nullptr, text, true);
}

// A wrap dialog whose widgets are made on the event loop's thread.
class WrapDialog : public PopUp {
 public:
  void start(std::function<kit::Overlay*()> make) { build(std::move(make)); }
};

// start runs after make_shared, because a posted build calls shared_from_this, which only works
// once a shared_ptr owns the dialog.
PopUpPtr makeWrap(std::function<kit::Overlay*()> make) {
  auto p = std::make_shared<WrapDialog>();
  p->start(std::move(make));
  return p;
}

// Both buttons answer and then hide, once per showing, and so do Enter for
// yes (the highlighted button) and Escape for no.
PopUpPtr twoButtonDialog(const std::string& title, std::function<Widget*()> makeContent,
                         const std::string& yes, const std::string& yesIcon, const std::string& no,
                         const std::string& noIcon, std::function<void(bool)> onAnswer) {
  return makeWrap([=] {
    auto* row = buttonRow();
    auto* yesButton = new kit::Button(row, yes, yesIcon, kit::Importance::primary);
    auto* noButton = new kit::Button(row, no, noIcon);
    kit::Overlay* o = makeWrapDialog(title, makeContent(), row);
    // Stops a second answer in the same showing: once hidden, later presses and keys do nothing.
    // onAnswer runs before the hide, the reverse of the info dialog's order.
    auto answer = [o, onAnswer](bool a) {
      if (!o->visible()) return;
      if (onAnswer) onAnswer(a);
      hideOverlay(o);
    };
    yesButton->setCallback([answer] { answer(true); });
    noButton->setCallback([answer] { answer(false); });
    o->setOnEnter([answer] { answer(true); });
    o->setOnEscape([answer] { answer(false); });
    return o;
  });
}

}  // namespace

// Moving the reference into an empty posted task drops it on the loop's thread when the handle
// dies elsewhere; without a window it is dropped here.
PopUp::~PopUp() {
  // Widgets are let go of on the event loop's thread.
  if (overlay_ && !gui().onLoopThread() && gui().window)
    gui().window->post([o = std::move(overlay_)] {});
}

// While any work of this dialog is still posted, even loop-thread calls are posted so they run
// after it. The posted task holds the dialog through shared_from_this, and fn is skipped when no
// overlay was built.
void PopUp::whenBuilt(std::function<void(PopUp&)> fn) {
  if (gui().onLoopThread() && pending_ == 0) {
    if (overlay_) fn(*this);
    return;
  }
  ++pending_;
  gui().window->post([self = shared_from_this(), fn = std::move(fn)] {
    --self->pending_;
    if (self->overlay_) fn(*self);
  });
}

// doBuild captures this; in the posted case self keeps the dialog alive until it runs.
void PopUp::build(std::function<kit::Overlay*()> make) {
  auto doBuild = [this, make = std::move(make)] { overlay_ = make(); };
  if (gui().onLoopThread() && pending_ == 0) {
    doBuild();
    return;
  }
  ++pending_;
  gui().window->post([self = shared_from_this(), doBuild] {
    --self->pending_;
    doBuild();
  });
}

void PopUp::Show() {
  whenBuilt([](PopUp& p) { p.showNow(); });
}

void PopUp::Hide() {
  whenBuilt([](PopUp& p) { p.hideNow(); });
}

// A hidden dialog has left the tree, so it is added back before being shown; an overlay still in
// the tree is not added twice.
void PopUp::showNow() {
  kit::Screen* s = overlay_->kitScreen();
  if (s->childIndex(overlay_.get()) < 0) s->addChild(overlay_.get());
  overlay_->show();
}

void PopUp::hideNow() {
  hideOverlay(overlay_.get());
}

PopUpPtr NewWrapDialog(const std::string& title, Widget* content, Widget* bottomRow) {
  // The references keep content and bottom alive until the build, which may be posted, takes them.
  nanogui::ref<Widget> c(content), b(bottomRow);
  return makeWrap([title, c, b]() mutable { return makeWrapDialog(title, c.get(), b.get()); });
}

PopUpPtr NewWrapDialogInfo(const std::string& title, const std::string& text,
                           std::function<void()> onClosed) {
  return makeWrap([=] {
    auto* row = buttonRow();
    auto* ok = new kit::Button(row, "OK", "", kit::Importance::primary);
    kit::Overlay* o = makeWrapDialog(title, plainText(text), row);
    // Hides first, then runs onClosed, and does both only once per showing.
    auto close = [o, onClosed] {
      if (!o->visible()) return;
      hideOverlay(o);
      if (onClosed) onClosed();
    };
    ok->setCallback(close);
    o->setOnEnter(close);
    o->setOnEscape(close);
    return o;
  });
}

PopUpPtr ShowWrapDialogInfo(const std::string& title, const std::string& text) {
  PopUpPtr p = NewWrapDialogInfo(title, text);
  p->Show();
  return p;
}

PopUpPtr NewWrapDialogConfirm(const std::string& title, const std::string& question,
                              std::function<void(bool)> onAnswer) {
  return twoButtonDialog(
      title, [question] { return plainText(question); }, "Yes", "", "No", "", std::move(onAnswer));
}

PopUpPtr ShowWrapDialogConfirm(const std::string& title, const std::string& question,
                               std::function<void(bool)> onAnswer) {
  PopUpPtr p = NewWrapDialogConfirm(title, question, std::move(onAnswer));
  p->Show();
  return p;
}

PopUpPtr NewWrapDialogForm(const std::string& title, Widget* form,
                           std::function<void(bool)> onResult) {
  nanogui::ref<Widget> f(form);
  return twoButtonDialog(
      title, [f]() mutable { return f.get(); }, "Save", "document-save", "Cancel", "cancel",
      std::move(onResult));
}

PopUpPtr ShowWrapDialogForm(const std::string& title, Widget* form,
                            std::function<void(bool)> onResult) {
  PopUpPtr p = NewWrapDialogForm(title, form, std::move(onResult));
  p->Show();
  return p;
}

// --- progress dialogs ---

struct ProgressDialog::Chain {
  Mutex mutex;
  std::vector<std::function<void()>> callbacks GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;

  // Marks the chain closed and runs a copy of the callbacks outside the lock, newest first, so a
  // callback may add another without waiting on the mutex; one added that way runs at once through
  // add and again at the next run.
  void run() {
    std::vector<std::function<void()>> fs;
    {
      MutexLock lock(mutex);
      closed = true;
      fs = callbacks;
    }
    for (auto it = fs.rbegin(); it != fs.rend(); ++it)
      if (*it) (*it)();
  }
  // One added once the dialog has closed runs at once: a cancel attached
  // just after a "Cancel" is not lost.
  void add(std::function<void()> f) {
    bool now;
    {
      MutexLock lock(mutex);
      now = closed;
      callbacks.push_back(f);
    }
    if (now && f) f();
  }
};

ProgressDialog::ProgressDialog() : chain_(std::make_shared<Chain>()) {}

void ProgressDialog::SetOnClosed(std::function<void()> f) {
  chain_->add(std::move(f));
}

void ProgressDialog::SetDismissText(const std::string& text) {
  // The cast holds because whenBuilt passes back this same dialog.
  whenBuilt([text](PopUp& p) { static_cast<ProgressDialog&>(p).dialog()->setDismissText(text); });
}

void ProgressDialog::Refresh() {
  whenBuilt([](PopUp& p) {
    kit::Overlay* o = p.overlay();
    // Only a visible dialog is laid out again.
    if (o->visible()) o->performLayout(o->kitScreen()->nvgContext());
  });
}

void ProgressDialog::Resize(const Vector2i& size) {
  whenBuilt([size](PopUp& p) {
    kit::Overlay* o = p.overlay();
    o->setPanelSize(size);
    if (o->visible()) o->performLayout(o->kitScreen()->nvgContext());
  });
}

// Loop thread only, like overlay(): a zero size while the build is still posted.
Vector2i ProgressDialog::MinSize() {
  kit::Overlay* o = overlay();
  return o ? o->panelMinSize(o->kitScreen()->nvgContext()) : Vector2i(0, 0);
}

kit::CustomDialog* ProgressDialog::dialog() const {
  return static_cast<kit::CustomDialog*>(overlay());
}

void ProgressDialog::buildDialog(const std::string& title,
                                 std::function<void(Widget* body)> makeBar) {
  // The dialog's close hook may outlive this handle: it holds the chain.
  build([title, makeBar, chain = chain_] {
    // The dialog's close hook runs the chain, then queues the dialog's removal from the tree.
    auto* d = new kit::CustomDialog(gui().window, title, "Cancel");
    makeBar(d->body());
    d->setOnClosed([d, chain] {
      chain->run();
      scheduleRemoval(d);
    });
    return d;
  });
}

void ProgressBarDialog::SetValue(double percent) {
  whenBuilt([percent](PopUp& p) { static_cast<ProgressBarDialog&>(p).bar->setValue(percent); });
}

std::shared_ptr<LoadingDialog> newLoadingDialog(const std::string& title) {
  auto d = std::make_shared<LoadingDialog>();
  LoadingDialog* raw = d.get();
  // raw is valid when the bar is made: a posted build holds the dialog through shared_from_this,
  // and an immediate one runs inside this call.
  d->buildDialog(title, [raw](Widget* body) { raw->bar = new kit::BusyBar(body); });
  return d;
}

std::shared_ptr<ProgressBarDialog> newProgressBarDialog(const std::string& title) {
  auto d = std::make_shared<ProgressBarDialog>();
  ProgressBarDialog* raw = d.get();
  d->buildDialog(title, [raw](Widget* body) {
    raw->bar = new kit::ProgressBar(body);
    raw->bar->setValue(0);
  });
  return d;
}

// --- the domain's port ---

namespace {

class PopUpHandle : public DialogHandle {
 public:
  // Lets the domain code only hide the dialog; the handle keeps the dialog alive.
  explicit PopUpHandle(PopUpPtr p) : p_(std::move(p)) {}
  void hide() override { p_->Hide(); }

 private:
  PopUpPtr p_;
};

class LoadingHandle : public LoadingDialogHandle {
 public:
  explicit LoadingHandle(std::shared_ptr<LoadingDialog> d) : d_(std::move(d)) {}
  void show() override { d_->Show(); }
  void hide() override { d_->Hide(); }
  void setOnClosed(std::function<void()> f) override { d_->SetOnClosed(std::move(f)); }

 private:
  std::shared_ptr<LoadingDialog> d_;
};

class WindowDialogs : public Dialogs {
 public:
  // Shown at once; the returned handle can hide it later.
  std::shared_ptr<DialogHandle> showInfo(const std::string& title, const std::string& text,
                                         std::function<void()> onClosed) override {
    PopUpPtr p = NewWrapDialogInfo(title, text, std::move(onClosed));
    p->Show();
    return std::make_shared<PopUpHandle>(p);
  }
  std::shared_ptr<DialogHandle> showConfirm(const std::string& title, const std::string& question,
                                            std::function<void(bool)> onAnswer) override {
    return std::make_shared<PopUpHandle>(
        ShowWrapDialogConfirm(title, question, std::move(onAnswer)));
  }
  std::shared_ptr<LoadingDialogHandle> newLoading(const std::string& title) override {
    return std::make_shared<LoadingHandle>(newLoadingDialog(title));
  }
};

}  // namespace

// Never destroyed.
Dialogs& windowDialogs() {
  static auto* d = new WindowDialogs;
  return *d;
}

}  // namespace kvn
