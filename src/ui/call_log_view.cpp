/*
 * Implements the call log's display on the event loop. newEntry hands the log a handle whose
 * callLogEntryTree is built by posted work; every later call posts a lambda that captures the
 * tree's shared pointer and copies of the data, so the calling task never touches widgets. A
 * kit::PostBatch is held from beginChanges to endChanges. When the last handle goes, the tree is
 * sent back to the loop, where its destructor takes the entry's box off the list and releases it.
 */
#include "ui/call_log_view.h"

#include <nanogui/opengl.h>

#include <algorithm>

#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/shapes.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"
#include "ui/padded_layout.h"

namespace kvn {

using nanogui::Widget;

namespace {

constexpr int kRowSpacing = 2;
constexpr int kInlineSpacing = 5;

// The log's handle on one entry. The tree goes back to the event loop to be
// released there, whichever task drops the last handle.
struct callLogEntryHandle : CallLogEntryWidgets {
  callLogEntryHandle(kit::Screen* w, std::shared_ptr<callLogEntryTree> t)
      : window(w), tree(std::move(t)) {}
  ~callLogEntryHandle() override {
    // The lambda does nothing; its capture carries the tree's reference away from this destructor,
    // so a last release happens with the posted work.
    window->post([t = std::move(tree)] {});
  }
  kit::Screen* window;
  std::shared_ptr<callLogEntryTree> tree;
};

void applyLook(kit::Text* t, const TextLook& look) {
  t->setColor(kit::color(look.color));
  t->setTextSize(look.size);
  t->setBold(look.bold);
}

// A smaller text beside a name sits on the name's bottom line, not on top.
class BottomText : public kit::Text {
 public:
  using kit::Text::Text;
  void draw(NVGcontext* ctx) override {
    // E.g. a row 20 high and text preferring 14 draws 6 lower; a negative drop is treated as 0.
    const int drop = mSize.y() - preferredSize(ctx).y();
    // Save and restore keep the shift off what is drawn afterwards.
    nvgSave(ctx);
    nvgTranslate(ctx, 0, static_cast<float>(std::max(0, drop)));
    kit::Text::draw(ctx);
    nvgRestore(ctx);
  }
};

kit::Text* text(Widget* parent, const TextLook& look, std::string initial = {}) {
  auto* t = new kit::Text(parent, std::move(initial), false);
  applyLook(t, look);
  return t;
}

kit::Text* infoText(Widget* parent) {
  auto* t = new BottomText(parent, "", false);
  applyLook(t, callLogDetailLook);
  return t;
}

Widget* row(Widget* parent) {
  auto* r = new Widget(parent);
  r->setLayout(kit::hbox(kInlineSpacing));
  return r;
}

// nanogui keeps a removed widget's parent pointer: ask the parent.
bool placed(Widget* w) {
  // A removed widget's childIndex is negative even though its parent pointer remains.
  return w->parent() && w->parent()->childIndex(w) >= 0;
}

std::shared_ptr<callLogEntryTree>& treePtr(CallLogEntryWidgets& w) {
  // Unchecked cast: only handles made by newEntry may be passed.
  return static_cast<callLogEntryHandle&>(w).tree;
}

}  // namespace

callLogEntryTree::~callLogEntryTree() {
  // Nothing to release if the tree was never built.
  if (!container) return;
  if (placed(container)) window->removeWidget(container);
  // Balances the incRef in buildCallLogEntry.
  container->decRef();
}

void buildCallLogEntry(callLogEntryTree& e) {
  e.container = new Widget(nullptr);
  // The box holds its own reference, so taking it off the list does not free it and append can
  // place it again.
  e.container->incRef();
  e.container->setLayout(new kit::StackLayout);
  // The initial fill; applyCallLogEntryTexts replaces it.
  e.bg = new kit::Rect(e.container, kit::color(callLogBackgroundColor(true)));
  // Long lines scroll sideways instead of wrapping.
  auto* scroller = new kit::Scroll(e.container, nanogui::Orientation::Horizontal);
  auto* padded = new Widget(scroller);
  padded->setLayout(newPaddedLayout(5));
  auto* rows = new Widget(padded);
  rows->setLayout(kit::vbox(kRowSpacing));

  Widget* to = row(rows);
  text(to, callLogLabelLook, "To:");
  e.dst = text(to, callLogNameLook);
  e.dstInfo = infoText(to);

  Widget* from = row(rows);
  text(from, callLogLabelLook, "From:");
  e.src = text(from, callLogNameLook);
  e.srcInfo = infoText(from);

  // The whole "Msg:" row is hidden when there is no message.
  e.msgContainer = row(rows);
  text(e.msgContainer, callLogDetailLook, "Msg:");
  e.msg = text(e.msgContainer, callLogDetailLook);

  e.callType = text(rows, callLogDetailLook);
  Widget* source = row(rows);
  e.sourceInfo = text(source, callLogDetailLook);
  e.sourceTags = text(source, callLogDetailLook);
  e.crossModeInfo = text(rows, callLogDetailLook);
  Widget* counters = row(rows);
  e.duration = text(counters, callLogDetailLook);
  e.berLossRSSI = text(counters, callLogDetailLook);
}

void applyCallLogEntryTexts(callLogEntryTree& e, const CallLogEntryTexts& t) {
  e.bg->setFill(kit::color(t.background));
  e.dst->setText(t.dst);
  e.dstInfo->setText(t.dstInfo);
  e.dstInfo->setVisible(!t.dstInfo.empty());
  e.src->setText(t.src);
  e.srcInfo->setText(t.srcInfo);
  e.srcInfo->setVisible(!t.srcInfo.empty());
  e.msg->setText(t.msg);
  e.msgContainer->setVisible(!t.msg.empty());
  e.callType->setText(t.callType);
  e.sourceInfo->setText(t.sourceInfo);
  e.sourceTags->setText(t.sourceTags);
  e.crossModeInfo->setText(t.crossModeInfo);
  e.crossModeInfo->setVisible(t.crossModeShown);
  e.duration->setText(t.duration);
  e.berLossRSSI->setText(t.berLossRSSI);
  // Counts full renders; duration updates add to the same count.
  ++e.renders;
}

callLogView::callLogView(kit::Screen* window, std::function<Widget*()> list)
    : window_(window), list_(std::move(list)) {}

callLogEntryTree& callLogView::treeOf(CallLogEntryWidgets& w) {
  return *treePtr(w);
}

std::shared_ptr<CallLogEntryWidgets> callLogView::newEntry() {
  auto tree = std::make_shared<callLogEntryTree>();
  tree->window = window_;
  // The handle is returned before the widgets exist; they are made when this posted work runs.
  window_->post([tree] { buildCallLogEntry(*tree); });
  return std::make_shared<callLogEntryHandle>(window_, tree);
}

void callLogView::beginChanges() {
  // A second beginChanges without endChanges replaces the batch held.
  batch_.emplace(window_);
}

void callLogView::endChanges() {
  batch_.reset();
}

// The work runs after the call returns, maybe after this view has gone: it
// holds copies only.
void callLogView::post(bool redraw, std::function<void(kit::Screen*, Widget*)> work) {
  // The list is fetched when the work runs and may then be null.
  window_->post([state = state_, window = window_, list = list_, redraw, work = std::move(work)] {
    work(window, list());
    if (!redraw) return;
    ++state->redrawRequests;
    window->requestRelayout();
  });
}

void callLogView::setEntry(CallLogEntryWidgets& w, const CallLogEntryTexts& t, bool redraw) {
  // Remembered so removeAll, append and remove redraw like the last rendering.
  lastRedraw_ = redraw;
  post(redraw, [tree = treePtr(w), t](kit::Screen*, Widget*) { applyCallLogEntryTexts(*tree, t); });
}

void callLogView::setDurationBERLossRSSI(CallLogEntryWidgets& w, const std::string& duration,
                                         const std::string& berLossRSSI, bool redraw) {
  lastRedraw_ = redraw;
  post(redraw, [tree = treePtr(w), duration, berLossRSSI](kit::Screen*, Widget*) {
    tree->duration->setText(duration);
    tree->berLossRSSI->setText(berLossRSSI);
    ++tree->renders;
  });
}

void callLogView::removeAll() {
  post(lastRedraw_, [](kit::Screen* window, Widget* list) {
    if (!list) return;
    while (list->childCount() > 0) window->removeWidget(list->childAt(list->childCount() - 1));
  });
}

void callLogView::append(CallLogEntryWidgets& w) {
  post(lastRedraw_, [tree = treePtr(w)](kit::Screen* window, Widget* list) {
    if (!list) return;
    // A widget has one parent: appending an entry already listed moves it to the end.
    if (placed(tree->container)) window->removeWidget(tree->container);
    list->addChild(tree->container);
  });
}

void callLogView::remove(CallLogEntryWidgets& w) {
  post(lastRedraw_, [tree = treePtr(w)](kit::Screen* window, Widget*) {
    if (placed(tree->container)) window->removeWidget(tree->container);
  });
}

}  // namespace kvn
