#pragma once
// The app's long-lived objects below the window, made and wired to each
// other once, in one fixed order, whichever of their accessors is called
// first: the callsign database and the call log, the settings store, the
// device registry, the audio engine, the request pool, then the session.
// Never destroyed. The window's own wiring (the pages, the cards, the call
// log's list) follows in gui's Start.
namespace kvn {

class audioType;
class callLogType;
class cgiReqHandlerType;
class connectionType;
class csdType;
class devicesType;
class settingsType;

struct appObjectsType {
  csdType& csd;
  callLogType& callLog;
  settingsType& settings;
  devicesType& devices;
  audioType& audio;
  cgiReqHandlerType& reqHandler;
  connectionType& connection;
};

// settings(), devices(), audio(), cgiReqHandler() and connection() are
// these objects.
const appObjectsType& appObjects();

}  // namespace kvn
