/*
 * Builds the app's long-lived objects once and wires them to each other. The first call of
 * appObjects(), or of any accessor below, runs makeAppObjects. The callsign database and the call
 * log come from their own accessors. The settings store, registry, engine and pool are made here
 * with new and never freed. The session is made last, from all of them.
 */
#include "veru/app_objects.h"

#include "audio/audio.h"
#include "build_config.h"
#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/credentials.h"
#include "platform/storage.h"
#include "veru/audio_link.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"

namespace kvn {

namespace {

// The binding, clock, dialogs and log are left null. The lock-mode getters capture the settings
// store by reference, which holds because the store is never freed.
audioType* makeAudio(settingsType& store) {
  return new audioType(audioDeps{
      .binding = nullptr,
      .clock = nullptr,
      .dialogs = nullptr,
      .getPTTLockMode = [&store] { return store.getPTTLockMode(); },
      .getPTTLockModeTimeoutMin = [&store] { return store.getPTTLockModeTimeoutMin(); },
      .log = nullptr,
  });
}

// The session last: it is handed everything it works with.
connectionType* makeConnection(csdType& db, callLogType& log, devicesType& registry,
                               audioType& engine, cgiReqHandlerType& pool) {
  connectionOptions co;
  co.devices = &registry;
  co.reqHandler = &pool;
  co.callLog = &log;
  co.csd = &db;
  auto* conn = new connectionType(co);
  // From here on, the pool's writes and reconnect checks go through this connection; before this
  // call they fail with noConnectionErr().
  pool.setPort(conn);
  sessionHooks h;
  h.flushCsd = [&db] { db.flush(); };
  h.setOnline = [&log](bool online) { log.setOnline(online); };
  conn->setHooks(std::move(h));
  linkAudio(*conn, engine);
  // Called with the database's mutex held: the connection's comes after it.
  db.setTgListSource(
      [conn] { return conn->withState([](const connectionStateType& s) { return s.tgList; }); });
  return conn;
}

const appObjectsType* makeAppObjects() {
  csdType& db = csd();
  callLogType& log = callLog();
  auto* store = new settingsType(ensureStorageFolder, systemCredentialStore());
  devicesOptions d;
  d.locatorUrl = build::locatorUrl;
  auto* registry = new devicesType(*store, d);
  audioType* engine = makeAudio(*store);
  auto* pool = new cgiReqHandlerType;
  connectionType* conn = makeConnection(db, log, *registry, *engine, *pool);
  return new appObjectsType{db, log, *store, *registry, *engine, *pool, *conn};
}

}  // namespace

const appObjectsType& appObjects() {
  // This function-local static is initialised once, on the first call from any thread; every later
  // call returns the same record.
  static const appObjectsType* o = makeAppObjects();
  return *o;
}

settingsType& settings() {
  return appObjects().settings;
}

devicesType& devices() {
  return appObjects().devices;
}

audioType& audio() {
  return appObjects().audio;
}

cgiReqHandlerType& cgiReqHandler() {
  return appObjects().reqHandler;
}

connectionType& connection() {
  return appObjects().connection;
}

}  // namespace kvn
