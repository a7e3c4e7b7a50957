/*
 * callDurationTask runs a worker thread that takes start and stop messages and ticker fires, and
 * hands formatted elapsed times to a show callback. ongoingCallPanel builds its widgets once. It
 * then takes call-log entries on other threads, formats them outside its mutex, and posts them to
 * the UI thread with rising sequence numbers, so that only the newest update is applied. Duration
 * text reaches the widgets through the same post route, and each tick also asks the call log to
 * refresh its first entry.
 */
#include "ui/ongoing_call_panel.h"

#include <algorithm>

#include "calls/display.h"
#include "platform/task.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/shapes.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"
#include "ui/padded_layout.h"
#include "ui/theme.h"

namespace kvn {

using nanogui::Widget;

namespace {

constexpr int kRowSpacing = 4;
constexpr float kNameSize = 30;
// The text shown before any call and after each stop.
const char* const kNoDuration = "00:00.0s";

// The colour is read from the theme once, when the text is created.
kit::Text* text(Widget* parent, const std::string& initial, const char* color) {
  auto* t = new kit::Text(parent, initial, false);
  t->setColor(kit::color(color));
  return t;
}

Widget* row(Widget* parent) {
  auto* r = new Widget(parent);
  r->setLayout(kit::hbox(kit::spacing()));
  return r;
}

// Long lines scroll sideways instead of wrapping.
Widget* sideways(Widget* parent) {
  return new kit::Scroll(parent, nanogui::Orientation::Horizontal);
}

// The label with the italic info line, then the name in large type.
void nameRows(Widget* parent, const char* label, kit::Text*& info, kit::Text*& name) {
  Widget* r = row(parent);
  text(r, label, "disabled");
  info = text(r, "", "disabled");
  info->setItalic(true);
  // The name goes inside a horizontal scroll, so a long name scrolls instead of widening the
  // panel.
  name = text(sideways(parent), "", "foreground");
  name->setTextSize(kNameSize);
}

void gap(Widget* parent) {
  // A transparent 0×10 rectangle that only takes up vertical space.
  new kit::Rect(parent, nanogui::Color(0, 0, 0, 0), {0, 10});
}

}  // namespace

callDurationTask::callDurationTask(Clock& clock, showFunc show, Clock::Duration interval)
    : clock_(clock), show_(std::move(show)), interval_(interval), waker_(clock) {}

callDurationTask::~callDurationTask() {
  // Stop is requested before join; run passes the stop token to waker_.wait, which lets the
  // sleeping thread return.
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void callDurationTask::start() {
  // A second start while the thread runs does nothing.
  if (task_.joinable()) return;
  task_ = startStoppableTask("kvn-duration", [this](std::stop_token stop) { run(stop); });
}

void callDurationTask::run(std::stop_token stop) {
  Clock::WallTime startAt;
  while (!stop.stop_requested()) {
    // Messages are checked before ticks on every pass, so a stop is handled before a tick that is
    // waiting.
    if (auto m = durationUpdateStartStopChan.tryTake()) {
      if (m->start) {
        // A start the device dates ahead of our clock counts from now.
        startAt = std::min(m->startAt, clock_.wallNow());
        durationUpdateTicker.startEvery(interval_);
      } else {
        // A tick already due is dropped with the stop.
        durationUpdateTicker.stop();
        show_(kNoDuration, false);
      }
    } else if (durationUpdateTicker.takeFire()) {
      // Clamped at zero, so a clock that steps back never shows a negative time.
      auto elapsed = std::max(Clock::WallTime::duration::zero(), clock_.wallNow() - startAt);
      show_(printDuration(elapsed), true);
    } else {
      // No deadline: the thread sleeps until the waker or the stop token wakes it.
      waker_.wait(Clock::never(), stop);
    }
  }
}

ongoingCallPanel::ongoingCallPanel(ongoingCallPanelOptions o)
    : opts_(std::move(o)),
      durationTask_(
          *opts_.clock, [this](const std::string& d, bool beat) { showDuration(d, beat); },
          opts_.beat) {}

void ongoingCallPanel::start() {
  durationTask_.start();
}

void ongoingCallPanel::post(std::function<void()> work) {
  // A custom post function takes precedence over the window. With neither, the work is dropped.
  if (opts_.post) return opts_.post(std::move(work));
  if (opts_.window) opts_.window->post(std::move(work));
}

void ongoingCallPanel::build(Widget* parent) {
  // build must run on the UI thread before updates can show; apply does nothing to the widgets
  // while container is still null.
  noCallOngoing = text(parent, "No call ongoing.", "disabled");
  noCallOngoing->setAlign(kit::Align::centre);

  container = new Widget(parent);
  container->setLayout(new kit::StackLayout);
  new kit::Rect(container, kit::color("selection"));
  auto* padded = new Widget(container);
  padded->setLayout(newPaddedLayout(10));
  auto* rows = new Widget(padded);
  rows->setLayout(kit::vbox(kRowSpacing));

  auto* title = new kit::Text(rows, "Ongoing call", false);
  title->setColor(colorKorvane);
  title->setBold(true);
  title->setAlign(kit::Align::centre);

  nameRows(rows, "To:", dstInfo, dst);
  nameRows(rows, "From:", srcInfo, src);

  msgContainer = sideways(rows);
  msg = text(msgContainer, "", "foreground");
  msg->setAlign(kit::Align::centre);

  gap(rows);
  new kit::Line(rows, nanogui::Orientation::Horizontal, kit::color("disabled"), 1);
  gap(rows);

  auto* lines = new Widget(sideways(rows));
  lines->setLayout(kit::vbox(kRowSpacing));
  callType = text(lines, "", "disabled");
  Widget* source = row(lines);
  sourceInfo = text(source, "", "disabled");
  sourceTags = text(source, "", "disabled");
  sourceTags->setBold(true);
  crossModeInfo = text(lines, "", "disabled");
  Widget* time = row(lines);
  text(time, "Duration:", "disabled");
  duration = text(time, kNoDuration, "disabled");
  duration->setBold(true);
  BERLossRSSI = text(lines, "", "disabled");

  // The info lines, the message and the whole call block start hidden until the first update.
  dstInfo->setVisible(false);
  srcInfo->setVisible(false);
  msgContainer->setVisible(false);
  crossModeInfo->setVisible(false);
  container->setVisible(false);
}

void ongoingCallPanel::updateOngoingCall(const CallLogEntry& e) {
  // An ended entry hides the panel instead of showing it.
  if (e.Type.Ended) return hideCall();
  // The log's mutex is held: the database's comes after it, ours last.
  CallLogEntryTexts t = callLogEntryTexts(e, *opts_.csd, opts_.clock->wallNow());
  MutexLock g(mutex_);
  // A new call ID restarts the duration from the entry's start time; the same ID only refreshes
  // the texts.
  if (e.ID != id_) {
    durationTask_.post({true, e.StartedTS});
    id_ = e.ID;
  }
  postInternal(std::move(t));
}

void ongoingCallPanel::hideCall() {
  MutexLock g(mutex_);
  durationTask_.post({false, {}});
  postInternal(std::nullopt);
  id_.clear();
}

std::string ongoingCallPanel::shownId() {
  MutexLock g(mutex_);
  return id_;
}

void ongoingCallPanel::postInternal(std::optional<CallLogEntryTexts> shown) {
  // The increment happens under mutex_, so sequence order matches the order of updates.
  const std::uint64_t seq = ++seq_;
  post([this, seq, shown = std::move(shown)] { apply(seq, shown); });
}

void ongoingCallPanel::apply(std::uint64_t seq, const std::optional<CallLogEntryTexts>& shown) {
  // Stale posts are dropped: once seq 5 has been applied, a late seq 4 is ignored. appliedSeq_ is
  // only touched inside posted work.
  if (seq <= appliedSeq_) return;
  appliedSeq_ = seq;
  if (!container) return;
  if (shown) {
    const CallLogEntryTexts& t = *shown;
    dst->setText(t.dst);
    dstInfo->setText(t.dstInfo);
    dstInfo->setVisible(!t.dstInfo.empty());
    src->setText(t.src);
    srcInfo->setText(t.srcInfo);
    srcInfo->setVisible(!t.srcInfo.empty());
    msg->setText(t.msg);
    msgContainer->setVisible(!t.msg.empty());
    callType->setText(t.callType);
    sourceInfo->setText(t.sourceInfo);
    sourceTags->setText(t.sourceTags);
    crossModeInfo->setText(t.crossModeInfo);
    crossModeInfo->setVisible(t.crossModeShown);
    BERLossRSSI->setText(t.berLossRSSI);
  }
  noCallOngoing->setVisible(!shown);
  container->setVisible(shown.has_value());
  // Visibility changes can change sizes, so the window is asked for a new layout.
  if (opts_.window) opts_.window->requestRelayout();
}

void ongoingCallPanel::showDuration(const std::string& text, bool beat) {
  // The duration and the log's newest entry change in the same frame.
  kit::PostBatch batch(opts_.post ? nullptr : opts_.window);
  post([this, text] {
    // Skipped before build, and when the text is unchanged, so a repeated value causes no
    // relayout.
    if (!duration || duration->text() == text) return;
    duration->setText(text);
    if (opts_.window) opts_.window->requestRelayout();
  });
  // beat is true only for ticks, so the stop message's reset does not refresh the call log.
  if (beat && opts_.callLog) opts_.callLog->updateFirstEntry();
}

}  // namespace kvn
