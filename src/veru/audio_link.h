#pragma once
// The voice path between a session and an audio engine: downlink playback,
// uplink microphone frames, the reconnect after a device change, and the
// engine's set-up and teardown at the session's steps.
#include <cstdint>
#include <span>

#include "audio/audio_session_port.h"
#include "platform/mutex.h"
#include "veru/connection_ports.h"

namespace kvn {

class audioType;
class connectionType;

// Thread safety: mutex_ makes a session's test and the engine's set-up for
// it one step, and the teardown another, so no set-up of an ended session
// can follow its teardown. It is held over the engine's set-up and
// teardown, which wait for the sound server and the audio threads, and it
// takes the connection's mutex (the session test) and the engine's set-up
// lock under it, in that order (README, lock order); only set-ups and
// teardowns wait for it. The audio threads take neither it nor the
// connection's mutex, so they always finish the period a teardown waits
// for. writeOutput, sendMicData and reconnectIfNeeded take no lock here.
class audioLink : public AudioSink, public AudioSessionPort {
 public:
  audioLink(connectionType& c, audioType& a) : c_(c), a_(a) {}

  // The read loop's up-sampled downlink, into the playback queue.
  void writeOutput(std::span<const std::uint8_t> pcm) override;
  // The audio thread's frames, to the connection's ordered writer.
  void sendMicData(bool callEnd, std::span<const std::uint8_t> payload) override;
  void reconnectIfNeeded() override;

  // The device's web audio is on. The engine is built only when the mode
  // must grow: a playback-and-capture engine stays so when the microphone
  // goes off, with its capture device stopped until it comes on again. A
  // report of a session that has ended does nothing.
  void applyAudioMode(std::uint64_t session, bool micEnabled) EXCLUDES(mutex_);
  void audioDeinit() EXCLUDES(mutex_);

 private:
  connectionType& c_;
  audioType& a_;
  // Held over the session test and the set-up, and over the teardown: a
  // deactivation ends the session before its teardown.
  Mutex mutex_;
};

// Wires c and a through a new link that is never destroyed: c's playback
// sink, a's session port and c's two audio hooks (its other hooks stay).
// Before the first session.
audioLink& linkAudio(connectionType& c, audioType& a);

// The process's engine: the cubeb binding, the real clock, the settings
// store's lock-mode getters. Never destroyed.
audioType& audio();

}  // namespace kvn
