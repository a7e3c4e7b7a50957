// The voice wiring of a session: which "webaudio" reports may set the
// audio engine up.
#include "veru/audio_link.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audio/audio.h"
#include "support/fake_binding.h"
#include "support/recording_dialogs.h"
#include "support/session_fixture.h"

namespace kvn {
namespace {

// Holds the "webaudio" handling at its first step (the button) until
// released, and tells when it has passed its last one.
class HeldUi : public test::RecordingUi {
 public:
  void setPttButton(pttButtonState state) override {
    RecordingUi::setPttButton(state);
    if (state != pttButtonState::enabled) return;  // the connect step's, not the reply's
    std::unique_lock l(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void setMicModeButtonVisible(bool) override {
    std::lock_guard l(m_);
    done_ = entered_;
    cv_.notify_all();
  }
  void waitEntered() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return entered_; });
  }
  void openAndWaitDone() {
    std::unique_lock l(m_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false, done_ = false;
};

// An engine over a fake device, wired to the session as the app wires it.
// Like the session's objects it is never destroyed.
struct LinkedEngine {
  explicit LinkedEngine(connectionType& c)
      : engine(new audioType(audioDeps{&fake, nullptr, &dialogs, [] { return false; },
                                       [] { return std::int64_t{3}; }, [](std::string_view) {}})) {
    linkAudio(c, *engine);
  }
  test::FakeBinding fake;
  test::RecordingDialogs dialogs;
  audioType* engine;
};

// The reply to the session's "webaudio" request comes in, and the session
// ends while it is being handled: the engine stays down, no microphone is
// opened for a session that is gone.
TEST(AudioLink, ALateWebAudioReplyDoesNotOpenTheDevices) {
  test::SessionFixture fx;
  // The session's tasks may still be in a call into it after the test.
  HeldUi& ui = *test::keptForever(new HeldUi);
  fx.conn->setUi(&ui);
  fx.reg->setMicEnabled(fx.uid(), true);
  LinkedEngine a(*fx.conn);

  fx.conn->activate(fx.uid(), false);
  ui.waitEntered();
  fx.conn->deactivate();
  ui.switchPage(pageId::mainPage);
  ui.openAndWaitDone();

  EXPECT_EQ(a.engine->getAudioMode(), AudioModeUninitialized);
  EXPECT_EQ(a.fake.liveDevices(), 0);
  EXPECT_EQ(a.fake.liveContexts(), 0);
  fx.conn->setUi(fx.ui);
}

// The same report within its session sets the engine up; later reports
// switch the microphone off and on.
TEST(AudioLink, TheSessionsOwnReplySetsTheEngineUp) {
  test::SessionFixture fx;
  fx.reg->setMicEnabled(fx.uid(), true);
  test::FakeBinding fake;
  test::RecordingDialogs dialogs;
  auto* engine = new audioType(audioDeps{&fake, nullptr, &dialogs, [] { return false; },
                                         [] { return std::int64_t{3}; }, [](std::string_view) {}});
  linkAudio(*fx.conn, *engine);
  fx.conn->activate(fx.uid(), false);
  ASSERT_TRUE(fx.connected());
  EXPECT_TRUE(
      test::eventuallyHolds([&] { return engine->getAudioMode() == AudioModePlaybackAndCapture; }));
  fx.conn->deactivate();
  EXPECT_EQ(engine->getAudioMode(), AudioModeUninitialized);
}

}  // namespace
}  // namespace kvn
