// The app's session, wired to the request pool, the audio engine, the call
// log and the callsign database; and the app's audio engine, wired to the
// settings store.
#include "audio/audio.h"
#include "calls/call_log.h"
#include "calls/csd.h"
#include "veru/audio_link.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/settings.h"

namespace kvn {

connectionType& connection() {
  static auto* c = [] {
    auto* conn = new connectionType;
    cgiReqHandler().setPort(conn);
    sessionHooks h;
    h.flushCsd = [] { csd().flush(); };
    h.setOnline = [](bool online) { callLog().setOnline(online); };
    conn->setHooks(std::move(h));
    linkAudio(*conn, audio());
    // Called with the database's mutex held: the connection's comes after it.
    csd().setTgListSource(
        [conn] { return conn->withState([](const connectionStateType& s) { return s.tgList; }); });
    return conn;
  }();
  return *c;
}

audioType& audio() {
  static audioType* a = new audioType(audioDeps{
      .binding = nullptr,
      .clock = nullptr,
      .dialogs = nullptr,
      .getPTTLockMode = [] { return settings().getPTTLockMode(); },
      .getPTTLockModeTimeoutMin = [] { return settings().getPTTLockModeTimeoutMin(); },
      .log = nullptr,
  });
  return *a;
}

}  // namespace kvn
