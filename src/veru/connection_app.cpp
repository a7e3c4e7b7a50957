// The app's session, wired to the request pool, the audio engine, the call
// log and the callsign database.
#include "audio/audio.h"
#include "audio/audio_session_port.h"
#include "calls/call_log.h"
#include "calls/csd.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"

namespace kvn {

namespace {

class audioLink : public AudioSink, public AudioSessionPort {
 public:
  explicit audioLink(connectionType& c) : c_(c) {}
  void writeOutput(std::span<const std::uint8_t> pcm) override { audio().writeOutput(pcm); }
  void sendMicData(bool callEnd, std::span<const std::uint8_t> payload) override {
    c_.sendMicData(callEnd ? micDataTypeAudioEnd : micDataTypeAudio, payload);
  }
  void reconnectIfNeeded() override { c_.reconnectIfNeeded(); }

 private:
  connectionType& c_;
};

void applyAudioMode(bool micEnabled) {
  switch (audio().getAudioMode()) {
    case AudioModeUninitialized:
      audio().reinit(micEnabled ? AudioModePlaybackAndCapture : AudioModePlaybackOnly);
      break;
    case AudioModePlaybackOnly:
      if (micEnabled) audio().reinit(AudioModePlaybackAndCapture);
      break;
    default:
      break;  // playback and capture stay, also with the microphone off
  }
}

}  // namespace

connectionType& connection() {
  static auto* c = [] {
    auto* conn = new connectionType;
    cgiReqHandler().setPort(conn);
    auto* link = new audioLink(*conn);
    conn->setAudioSink(link);
    audio().setSessionPort(link);
    conn->setHooks({[] { csd().flush(); }, [](bool online) { callLog().setOnline(online); },
                    [] { audio().deinit(); }, applyAudioMode});
    return conn;
  }();
  return *c;
}

}  // namespace kvn
