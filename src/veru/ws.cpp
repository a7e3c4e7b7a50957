#include "veru/ws.h"

#include "platform/json.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/devices.h"

namespace kvn {

bool wsType::decode(const std::string& msg, bool resp,
                    const std::function<void(const JsonObject&)>& read) {
  JsonReader r;
  Error err = r.parse(msg);
  if (!err && r.root().type() != JsonType::object) err = Error("not a JSON object");
  if (!err) {
    JsonObject o = r.rootObject();
    if (resp) {
      JsonObject inner;
      if (o.get("resp", inner)) read(inner);
    } else {
      read(o);
    }
    if (!r.ok()) err = r.error();
  }
  if (!err) return true;
  conn_.logLineOf(err.text() + " orig json: " + msg);
  conn_.reconnectIfNeeded();
  return false;
}

void wsType::notYetHandled(const char* type) {
  conn_.logLineOf(std::string("ws: \"") + type + "\" message not handled yet");
}

void wsType::checkFWVersion(std::function<void()> onSuccess) {
  conn_.reqHandler().sendReq("check", [this, onSuccess](const std::string& msg) {
    std::int64_t fwver = 0;
    if (!decode(msg, true, [&](const JsonObject& o) { o.get("fwver", fwver); })) return;
    if (fwver < minFirmwareVersion)
      return conn_.showConnectionError(Error("Device firmware needs to be minimum v27."));
    if (onSuccess) onSuccess();
  });
}

void wsType::enableWebAudio() {
  std::string uid;
  {
    std::lock_guard g(conn_.mutex);
    uid = conn_.state.uid;
  }
  const bool mic = conn_.devicesRef().getMicEnabled(uid);
  conn_.reqHandler().sendReq(
      "webaudio", [this](const std::string& msg) { handleRespWebAudio(msg); },
      [mic](JsonWriter& w) {
        w.beginObject().field("enable", 1).field("enable_mic", mic ? 1 : 0).endObject();
      });
}

void wsType::toggleMic() {
  std::string uid;
  {
    std::lock_guard g(conn_.mutex);
    uid = conn_.state.uid;
  }
  devicesType& reg = conn_.devicesRef();
  const bool mic = !reg.getMicEnabled(uid);
  reg.setMicEnabled(uid, mic);
  reg.save();
  conn_.reqHandler().sendReq(
      "webaudio", [this](const std::string& msg) { handleRespWebAudio(msg); },
      [mic](JsonWriter& w) { w.beginObject().field("enable_mic", mic ? 1 : 0).endObject(); });
}

void wsType::getCPSettings() {
  conn_.reqHandler().sendReq("cpsettings", [this](const std::string& msg) {
    std::int64_t active = 0;
    std::vector<std::string> names;
    if (!decode(msg, true, [&](const JsonObject& o) {
          o.get("active_cp", active);
          o.get("cp_names", names);
        }))
      return;
    {
      std::lock_guard g(conn_.mutex);
      conn_.state.profileNames = std::move(names);
      conn_.state.profileActiveIdx = active;
    }
    conn_.updateStatus();
  });
}

namespace {

void readMicSettings(const JsonObject& o, connectionMicSettings& m) {
  o.get("dst_id", m.DstID);
  o.get("dst_callsign", m.DstCallsign);
  o.get("msg", m.Msg);
  o.get("src_suffix", m.SrcSuffix);
  o.get("gain_db_to_dmr", m.GainDbToDMR);
  o.get("gain_db_to_dstar", m.GainDbToDSTAR);
  o.get("gain_db_to_c4fm", m.GainDbToC4FM);
  o.get("gain_db_to_nxdn", m.GainDbToNXDN);
  o.get("private_call", m.PrivateCall);
  o.get("agc_enabled", m.AGCEnabled);
  o.get("agc_max_gain_db", m.AGCMaxGainDb);
}

void readWebAudio(const JsonObject& o, webAudioData& d) {
  o.get("enabled", d.Enabled);
  o.get("mic_enabled", d.MicEnabled);
  o.get("mic_can_be_disabled", d.MicCanBeDisabled);
}

}  // namespace

void wsType::getMicSettings() {
  conn_.reqHandler().sendReq("micsettings", [this](const std::string& msg) {
    connectionMicSettings m;
    if (!decode(msg, true, [&](const JsonObject& o) { readMicSettings(o, m); })) return;
    std::lock_guard g(conn_.mutex);
    conn_.state.micSettings = m;
  });
}

void wsType::handleRespWebAudio(const std::string& msg) {
  webAudioData d;
  if (decode(msg, true, [&](const JsonObject& o) { readWebAudio(o, d); })) handleWebAudioData(d);
}

void wsType::handleWebAudioData(const webAudioData& d) {
  if (d.Enabled == 0) return conn_.reconnectIfNeeded();
  ConnectionUiPort* ui = conn_.ui();
  if (ui) ui->setPttButton(d.MicEnabled != 0 ? pttButtonState::enabled : pttButtonState::disabled);
  if (auto mode = conn_.hooks().applyAudioMode) mode(d.MicEnabled != 0);
  if (ui) ui->setMicModeButtonVisible(d.MicCanBeDisabled != 0);
}

void wsType::handleMsgTypeState(const std::string& msg) {
  std::int64_t code = 0;
  if (!decode(msg, false, [&](const JsonObject& o) { o.get("state", code); })) return;
  {
    std::lock_guard g(conn_.mutex);
    conn_.state.stateCode = code;
  }
  conn_.updateStatus();
}

void wsType::handleMsgTypeConnector(const std::string& msg) {
  std::int64_t id = 0;
  if (!decode(msg, false, [&](const JsonObject& o) { o.get("id", id); })) return;
  {
    std::lock_guard g(conn_.mutex);
    conn_.state.connectorCode = id;
  }
  conn_.updateStatus();
  // The settings tab's refresh comes with that tab.
}

void wsType::handleMsgTypeConnectedTo(const std::string& msg) {
  std::string to, server;
  std::int64_t readOnly = 0;
  if (!decode(msg, false, [&](const JsonObject& o) {
        o.get("to", to);
        o.get("server", server);
        o.get("read_only", readOnly);
      }))
    return;
  {
    std::lock_guard g(conn_.mutex);
    conn_.state.connectedTo = !to.empty() ? to : !server.empty() ? server : "N/A";
    conn_.state.readOnly = readOnly > 0;
  }
  conn_.updateStatus();
}

void wsType::handleMsgTypeTalkerAlias(const std::string&) {
  notYetHandled("ta");
}
void wsType::handleMsgTypeCSD(const std::string&) {
  notYetHandled("csd");
}
void wsType::handleMsgTypeCallLog(const std::string&) {
  notYetHandled("calllog");
}
void wsType::handleMsgTypeDstarMsg(const std::string&) {
  notYetHandled("dstarmsg");
}
void wsType::handleMsgTypeWebAudio(const std::string&) {
  notYetHandled("webaudio");
}
void wsType::handleMsgTypeCallUpdate(const std::string&) {
  notYetHandled("callupdate");
}
void wsType::handleMsgTypeCrossModeCallInfo(const std::string&) {
  notYetHandled("crossmodecallinfo");
}

void wsType::sendMicData(micDataType type, std::span<const std::uint8_t> payload) {
  conn_.sendMicData(type, payload);
}

wsType& ws() {
  return connection().wsApi();
}

}  // namespace kvn
