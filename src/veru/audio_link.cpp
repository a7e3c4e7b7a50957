#include "veru/audio_link.h"

#include "audio/audio.h"
#include "veru/connection.h"
#include "veru/ws.h"

namespace kvn {

void audioLink::writeOutput(std::span<const std::uint8_t> pcm) {
  a_.writeOutput(pcm);
}

void audioLink::sendMicData(bool callEnd, std::span<const std::uint8_t> payload) {
  c_.wsApi().sendMicData(callEnd ? micDataTypeAudioEnd : micDataTypeAudio, payload);
}

void audioLink::reconnectIfNeeded() {
  c_.reconnectIfNeeded();
}

// Both run on a session task with the connection's mutex released: the
// engine's teardown waits for the audio thread, which may need that mutex.
void audioLink::applyAudioMode(std::uint64_t session, bool micEnabled) {
  MutexLock g(mutex_);
  if (!c_.isCurrentSession(session)) return;
  switch (a_.getAudioMode()) {
    case AudioModeUninitialized:
      a_.reinit(micEnabled ? AudioModePlaybackAndCapture : AudioModePlaybackOnly);
      break;
    case AudioModePlaybackOnly:
      if (micEnabled) a_.reinit(AudioModePlaybackAndCapture);
      break;
    case AudioModePlaybackAndCapture:
      // The mode stays, but the microphone is not kept open behind it.
      a_.setCapture(micEnabled);
      break;
  }
}

void audioLink::audioDeinit() {
  MutexLock g(mutex_);
  a_.deinit();
}

audioLink& linkAudio(connectionType& c, audioType& a) {
  auto* link = new audioLink(c, a);
  c.setAudioSink(link);
  a.setSessionPort(link);
  sessionHooks h = c.hooks();
  h.audioDeinit = [link] { link->audioDeinit(); };
  h.applyAudioMode = [link](std::uint64_t session, bool micEnabled) {
    link->applyAudioMode(session, micEnabled);
  };
  c.setHooks(std::move(h));
  return *link;
}

}  // namespace kvn
