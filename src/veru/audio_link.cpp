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
void audioLink::applyAudioMode(bool micEnabled) {
  switch (a_.getAudioMode()) {
    case AudioModeUninitialized:
      a_.reinit(micEnabled ? AudioModePlaybackAndCapture : AudioModePlaybackOnly);
      break;
    case AudioModePlaybackOnly:
      if (micEnabled) a_.reinit(AudioModePlaybackAndCapture);
      break;
    default:
      break;
  }
}

void audioLink::audioDeinit() {
  a_.deinit();
}

audioLink& linkAudio(connectionType& c, audioType& a) {
  auto* link = new audioLink(c, a);
  c.setAudioSink(link);
  a.setSessionPort(link);
  sessionHooks h = c.hooks();
  h.audioDeinit = [link] { link->audioDeinit(); };
  h.applyAudioMode = [link](bool micEnabled) { link->applyAudioMode(micEnabled); };
  c.setHooks(std::move(h));
  return *link;
}

}  // namespace kvn
