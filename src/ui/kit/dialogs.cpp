/*
 * Builds the layers that lie over the whole window. An Overlay sizes one panel, centred or
 * anchored, and draws the dimming, the shadow and the panel's fill; it also takes every pointer
 * event so nothing beneath reacts. show raises it, lays it out and moves the focus into the panel.
 * hide gives the focus back to the widget remembered at show time, but only if that widget is
 * still shown under whatever now lies on top. Menu, CustomDialog and FormDialog fill the panel
 * with a vertical column and send their buttons, Escape and Enter through hide or finish, which
 * they extend with their own callbacks.
 */
#include "ui/kit/dialogs.h"

#include <nanogui/opengl.h>

#include <algorithm>
#include <cmath>

#include "ui/kit/controls.h"
#include "ui/kit/entry.h"
#include "ui/kit/focus.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"

namespace kvn::kit {

using nanogui::Vector2i;
using nanogui::Widget;

namespace {

// The smallest gap kept between the panel and each window edge on an axis the panel sizes from its
// content: a 400 by 800 overlay allows at most 360 by 760.
constexpr int kMargin = 20;

Widget* column(Widget* parent, int gap) {
  auto* w = new Widget(parent);
  w->setLayout(vbox(gap));
  return w;
}

// The row starts with a Spacer; callers add their buttons after it and then a second Spacer.
Widget* buttonRow(Widget* parent) {
  auto* row = new Widget(parent);
  row->setLayout(hbox(8));
  new Spacer(row);
  return row;
}

// Searches depth first in child order. A hidden widget hides its whole subtree, while a disabled
// or read-only entry is passed over but its children are still searched.
Entry* firstEntry(Widget* w) {
  if (!w->visible()) return nullptr;
  if (auto* e = dynamic_cast<Entry*>(w); e && e->enabled() && e->editable()) return e;
  for (Widget* c : w->children())
    if (Entry* e = firstEntry(c)) return e;
  return nullptr;
}

// w is shown under scope. Searched from scope down, as w's own parent may
// be gone: a torn-down card frees itself, not the button kept for the focus.
bool shownIn(const Widget* w, const Widget* scope) {
  for (const Widget* c : scope->children())
    if (c->visible() && (c == w || shownIn(w, c))) return true;
  return false;
}

}  // namespace

// Rounded to the nearest pixel: a 375-wide screen gives 337.5, which rounds to 338.
int dialogWidth(const Screen* screen) {
  return static_cast<int>(std::lround(0.9 * screen->width()));
}

Text* makeDialogTitle(Widget* parent, const std::string& text) {
  auto* t = new Text(parent, text, false);
  t->setColor(color("foreground"));
  t->setBold(true);
  t->setTextSize(metric("text"));
  return t;
}

// Registered with the screen while still hidden; the destructor unregisters it.
Overlay::Overlay(Screen* screen, bool dim, bool closeOnOutsideTap)
    : Window(screen, ""), mScreen(screen), mDim(dim), mCloseOnOutside(closeOnOutsideTap) {
  mPanel = new Widget(this);
  setVisible(false);
  screen->addOverlay(this);
}

Overlay::~Overlay() {
  mScreen->removeOverlay(this);
}

// Each axis takes the largest visible child's minimum, then adds padding on both sides. Width is
// then raised to mPanelMinWidth. Children of 200x40 and 150x60 with padding 16 give 232x92.
Vector2i Overlay::panelMinSize(NVGcontext* ctx) const {
  Vector2i m(0, 0);
  for (const Widget* c : mPanel->children())
    if (c->visible()) m = m.cwiseMax(minSize(ctx, c));
  m += Vector2i::Constant(2 * mPadding);
  m.x() = std::max(m.x(), mPanelMinWidth);
  return m;
}

void Overlay::performLayout(NVGcontext* ctx) {
  // cwiseMax(0) keeps a window smaller than both margins from giving a negative limit.
  Vector2i limit = (mSize - Vector2i::Constant(2 * kMargin)).cwiseMax(0);
  Vector2i s = mPanelSize;
  if (!s.x() || !s.y()) {
    // Wrapping content first takes the panel's width, then is measured.
    Vector2i m = panelMinSize(ctx);
    if (!s.x()) s.x() = std::min(m.x(), limit.x());
    for (Widget* c : mPanel->children())
      place(ctx, c, Vector2i::Constant(mPadding), {s.x() - 2 * mPadding, c->height()});
    // Measured again after the children took the final width, so wrapped text reports its real
    // height.
    if (!s.y()) s.y() = std::min(panelMinSize(ctx).y(), limit.y());
  }
  // An anchor is used as given; centring a 338-wide panel in a 400-wide overlay puts it at x 31.
  Vector2i p = mAnchored ? mAnchor : Vector2i((mSize - s) / 2);
  mPanel->setPosition(p);
  mPanel->setSize(s);
  // The final pass makes each child fill the panel inside the padding.
  for (Widget* c : mPanel->children())
    place(ctx, c, Vector2i::Constant(mPadding), s - Vector2i::Constant(2 * mPadding));
}

void Overlay::show() {
  // Already shown and still on the screen: it neither records the focus again nor moves among the
  // other overlays.
  if (visible() && mScreen->childIndex(this) >= 0) return;
  // Recorded before takeFocus below moves the focus into this overlay.
  mFocusBefore = mScreen->focusedWidget();
  setVisible(true);
  mScreen->raiseOverlay(this);
  setPosition({0, 0});
  setSize(mScreen->size());
  performLayout(mScreen->nvgContext());
  performLayout(mScreen->nvgContext());
  takeFocus();
}

void Overlay::hide() {
  if (!visible()) return;
  setVisible(false);
  // Moved out, so no reference to the old widget outlives this hide, even on the early return
  // below.
  nanogui::ref<Widget> back = std::move(mFocusBefore);
  // When the focus is not inside this overlay, it is left where it is.
  if (!mScreen->focusInside(this)) return;
  Overlay* top = mScreen->topOverlay();
  // The remembered widget gets the focus back only if it is still shown under the new top overlay,
  // or under the screen when none is left. Otherwise the top overlay takes the focus, or, with
  // none, the focus is cleared.
  if (back && shownIn(back.get(), top ? static_cast<Widget*>(top) : mScreen))
    back->requestFocus();
  else if (top)
    top->takeFocus();
  else
    mScreen->updateFocus(nullptr);
}

void Overlay::takeFocus() {
  if (Entry* e = firstEntry(mPanel))
    e->requestFocus();
  else if (!mScreen->focusInside(this))
    requestFocus();
}

bool Overlay::answerKey(int key) {
  // The action is copied out first, so a callback that replaces mOnEnter or mOnEscape does not
  // destroy the function while it runs.
  std::function<void()> f;
  if (key == GLFW_KEY_ESCAPE) f = mOnEscape;
  if (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER) f = mOnEnter;
  if (!f) return false;
  // The action may hide this dialog and let go of it.
  nanogui::ref<Overlay> keep(this);
  f();
  return true;
}

void Overlay::draw(NVGcontext* ctx) {
  if (mDim) {
    nvgBeginPath(ctx);
    nvgRect(ctx, mPos.x(), mPos.y(), mSize.x(), mSize.y());
    nvgFillColor(ctx, color("overlay"));
    nvgFill(ctx);
  }
  // Dialogs get a larger radius and shadow than menus; the shadow is offset down by a quarter of
  // its blur, 6 px or 3 px.
  const float r = metric(mDim ? "dialogRadius" : "inputRadius");
  const Vector2i p = mPos + mPanel->position();
  const Vector2i s = mPanel->size();
  const float shadow = mDim ? 24 : 12;
  NVGpaint paint = nvgBoxGradient(ctx, p.x(), p.y() + shadow / 4, s.x(), s.y(), r * 2, shadow,
                                  color("shadow"), nanogui::Color(0, 0, 0, 0));
  nvgBeginPath(ctx);
  // An outer rectangle with the rounded panel cut out as a hole, so the shadow paints only around
  // the panel and never under its fill.
  nvgRect(ctx, p.x() - shadow, p.y() - shadow, s.x() + 2 * shadow, s.y() + 2 * shadow);
  nvgRoundedRect(ctx, p.x(), p.y(), s.x(), s.y(), r);
  nvgPathWinding(ctx, NVG_HOLE);
  nvgFillPaint(ctx, paint);
  nvgFill(ctx);

  nvgBeginPath(ctx);
  // The half-pixel inset puts the 1-px border on pixel centres.
  nvgRoundedRect(ctx, p.x() + 0.5f, p.y() + 0.5f, s.x() - 1.0f, s.y() - 1.0f, r);
  nvgFillColor(ctx, color(mDim ? "background" : "menuBackground"));
  nvgFill(ctx);
  nvgStrokeWidth(ctx, 1);
  nvgStrokeColor(ctx, color("separator"));
  nvgStroke(ctx);
  Widget::draw(ctx);
}

bool Overlay::mouseButtonEvent(const Vector2i& p, int button, bool down, int modifiers) {
  // Tested before dispatch, since a child's handler may hide or change the panel.
  bool inPanel = mPanel->contains(p - mPos);
  Widget::mouseButtonEvent(p, button, down, modifiers);
  // Closes only on a press, after the children had the event; returning true keeps every click
  // from what lies beneath.
  if (!inPanel && down && mCloseOnOutside) hide();
  return true;
}

bool Overlay::mouseMotionEvent(const Vector2i& p, const Vector2i& rel, int button, int modifiers) {
  // Motion, drag and scroll are also reported as handled, so no widget under the overlay sees
  // them.
  Widget::mouseMotionEvent(p, rel, button, modifiers);
  return true;
}

bool Overlay::mouseDragEvent(const Vector2i& p, const Vector2i& rel, int button, int modifiers) {
  Widget::mouseDragEvent(p, rel, button, modifiers);
  return true;
}

bool Overlay::scrollEvent(const Vector2i& p, const nanogui::Vector2f& rel) {
  Widget::scrollEvent(p, rel);
  return true;
}

namespace {

// One row of the option list.
class MenuItem : public nanogui::Button {
 public:
  MenuItem(Widget* parent, const std::string& caption, bool current)
      : nanogui::Button(parent, caption), mCurrent(current) {}
  // Asks for no width of its own; the row height matches rowH in Menu.
  Vector2i preferredSize(NVGcontext*) const override {
    return {0, static_cast<int>(metric("inputHeight"))};
  }
  void draw(NVGcontext* ctx) override {
    // The current option keeps the selection colour even under the pointer; only other rows show
    // hover.
    if (mMouseFocus || mCurrent) {
      nvgBeginPath(ctx);
      nvgRoundedRect(ctx, mPos.x(), mPos.y(), mSize.x(), mSize.y(), 4);
      nvgFillColor(ctx, color(mCurrent ? "selection" : "hover"));
      nvgFill(ctx);
    }
    nvgFontFace(ctx, font().c_str());
    nvgFontSize(ctx, metric("text"));
    nvgFillColor(ctx, color("foreground"));
    nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
    nvgText(ctx, mPos.x() + 8.0f, mPos.y() + mSize.y() / 2.0f, mCaption.c_str(), nullptr);
    if (showsFocusRing(this)) drawFocusRing(ctx, mPos.x(), mPos.y(), mSize.x(), mSize.y(), 4);
  }

 private:
  bool mCurrent;
};

}  // namespace

Menu::Menu(Screen* screen, Select* select) : Overlay(screen, false, true) {
  setPanelPadding(4);
  auto* list = column(panel(), 0);
  const auto& options = select->options();
  for (int i = 0; i < static_cast<int>(options.size()); ++i) {
    auto* item = new MenuItem(list, options[i], i == select->selectedIndex());
    // Hides before picking, so the list is closed before the select reacts to the new index.
    item->setCallback([this, select, i] {
      hide();
      select->pick(i);
    });
  }
  int rowH = static_cast<int>(metric("inputHeight"));
  // One row per option plus 4 of padding above and below: 5 options of 36 give 188.
  int h = rowH * static_cast<int>(options.size()) + 8;
  Vector2i at = select->absolutePosition();
  int below = at.y() + select->height() + 4;
  // Below the select with a gap of 4 if it ends 8 above the bottom, else above it, never higher
  // than y 8. With screen 600, select at y 500 and height 36: below is 540, and 728 is over 592,
  // so y is max(8, 308), which is 308.
  int y = below + h <= screen->height() - 8 ? below : std::max(8, at.y() - 4 - h);
  // As wide as the select; the height is capped at the screen less 16.
  setPanelSize({select->width(), std::min(h, screen->height() - 16)});
  setPanelAnchor({at.x(), y});
  // Closed without a pick: the select keeps its option.
  setOnEscape([this] { hide(); });
}

void Menu::hide() {
  // The guard keeps a second hide from posting a second removal.
  if (!visible()) return;
  Overlay::hide();
  // Removed later: this may run inside one of its own event handlers.
  nanogui::ref<Widget> self(this);
  Screen* s = kitScreen();
  s->post([s, self]() mutable { s->removeWidget(self.get()); });
}

CustomDialog::CustomDialog(Screen* screen, const std::string& titleText,
                           const std::string& dismissText)
    : Overlay(screen, true, false) {
  // Height 0: measured from the content at each layout.
  setPanelSize({dialogWidth(screen), 0});
  auto* col = column(panel(), 14);
  makeDialogTitle(col, titleText);
  mBody = new Widget(col);
  mBody->setLayout(new StackLayout);
  auto* row = buttonRow(col);
  mDismiss = new Button(row, dismissText, "cancel");
  new Spacer(row);
  // The button and Escape both go through hide, so each ends in the close callback.
  mDismiss->setCallback([this] { hide(); });
  // Escape does what the dismiss button does.
  setOnEscape([this] { hide(); });
}

void CustomDialog::setDismissText(const std::string& text) {
  mDismiss->setCaption(text);
}

void CustomDialog::show() {
  Overlay::show();
}

// The close callback runs after Overlay::hide whether or not the dialog was visible.
void CustomDialog::hide() {
  Overlay::hide();
  if (mOnClosed) mOnClosed();
}

FormDialog::FormDialog(Screen* screen, const std::string& titleText, const std::string& confirmText,
                       const std::string& dismissText, std::function<void(bool)> onResult)
    : Overlay(screen, true, false), mOnResult(std::move(onResult)) {
  // The window's width less 20, as every form of the program is sized.
  setPanelSize({screen->width() - 20, 0});
  auto* col = column(panel(), 16);
  makeDialogTitle(col, titleText);
  mForm = new Widget(col);
  mForm->setLayout(new FormLayout);
  auto* row = buttonRow(col);
  mDismissBtn = new Button(row, dismissText, "cancel");
  mConfirm = new Button(row, confirmText, "confirm", Importance::primary);
  new Spacer(row);
  // Both buttons, Enter and Escape all go through finish, which keeps one answer per showing.
  mDismissBtn->setCallback([this] { finish(false); });
  mConfirm->setCallback([this] { finish(true); });
  setOnEnter([this] { finish(true); });
  setOnEscape([this] { finish(false); });
}

void FormDialog::addRow(const std::string& label, Widget* field) {
  auto* l = new Text(mForm, label, false);
  l->setColor(color("foreground"));
  // The form lays children out in pairs, so the field goes after its label.
  field->incRef();
  mForm->removeChild(field);
  mForm->addChild(field);
  field->decRef();
  (void)l;
  // Only entries are tracked; other fields never keep confirm disabled.
  if (auto* e = dynamic_cast<Entry*>(field)) {
    mEntries.push_back(e);
    // This replaces any validity hook the entry already had.
    e->setOnValidationChanged([this](bool) { refreshConfirm(); });
  }
  refreshConfirm();
}

Entry* FormDialog::addEntry(const std::string& label, const std::string& placeholder) {
  auto* e = new Entry(mForm, placeholder);
  addRow(label, e);
  return e;
}

// True when the form has no entries.
bool FormDialog::allValid() const {
  return std::all_of(mEntries.begin(), mEntries.end(), [](const Entry* e) { return e->valid(); });
}

void FormDialog::refreshConfirm() {
  mConfirm->setEnabled(allValid());
}

void FormDialog::show() {
  // Reset only when opening from hidden, so show on a visible dialog keeps an answer already
  // given.
  if (!visible()) mAnswered = false;
  refreshConfirm();
  Overlay::show();
}

void FormDialog::finish(bool confirmed) {
  // Enter reaches here even while the confirm button is disabled, so validity is checked again.
  if (mAnswered || (confirmed && !allValid())) return;
  mAnswered = true;
  // Hidden before the result callback, which may then show this dialog or another.
  hide();
  if (mOnResult) mOnResult(confirmed);
}

}  // namespace kvn::kit
