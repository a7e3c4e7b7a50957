/*
 * Decodes the device's WebSocket messages and responses and applies them to the connection's
 * state, the device registry, the call log and the CSD store. Requests go out through the
 * connection's request handler with a callback for the reply. Pushed messages arrive as an already
 * parsed deviceMessage. Every read passes through decode; on failure, decoded logs the error with
 * the raw text and asks the connection to reconnect if needed. Web audio replies carry the session
 * id taken when the request went out.
 */
#include "veru/ws.h"

#include <cfloat>
#include <charconv>
#include <cmath>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/dialogs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/devices.h"

namespace kvn {

std::string decodeFailureLine(const std::string& error, const std::string& raw) {
  std::string_view body = raw;
  bool cut = false;
  // Only an overlong message is cut, to at most decodeFailureRawMax bytes. If byte n is a
  // continuation byte, the cut moves back to that character's lead byte, and the ellipsis marks
  // the cut.
  if (body.size() > decodeFailureRawMax) {
    size_t n = decodeFailureRawMax;
    // Not inside a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xc0) == 0x80) --n;
    body = body.substr(0, n);
    cut = true;
  }
  return escapeControl(error + " orig json: " + std::string(body) + (cut ? "..." : ""));
}

Error decodeDeviceMessage(const std::string& msg, bool resp,
                          const std::function<void(const JsonObject&, JsonReader&)>& read) {
  JsonReader r;
  Error err = r.parse(msg);
  // A valid document whose root is not an object is also an error, so read is only ever given an
  // object.
  if (!err && r.root().type() != JsonType::object) err = Error("not a JSON object");
  if (err) return err;
  JsonObject o = r.rootObject();
  if (resp) {
    JsonObject inner;
    // A reply without a resp object never calls read. The caller's fields keep their defaults, and
    // the result depends only on reader errors.
    if (o.get("resp", inner)) read(inner, r);
  } else {
    read(o, r);
  }
  // Errors that read raises through the reader, such as readFloat's range check, surface here even
  // after parsing succeeded.
  return r.ok() ? Error() : r.error();
}

bool wsType::decode(const std::string& msg, bool resp, const readFunc& read) {
  return decoded(decodeDeviceMessage(msg, resp, read), msg);
}

// Pushed messages were parsed earlier, so only read runs here, and its reader errors go to
// decoded.
bool wsType::decode(const deviceMessage& msg, const readFunc& read) {
  read(msg.root, msg.reader);
  return decoded(msg.reader.ok() ? Error() : msg.reader.error(), msg.text);
}

// Every failure both logs and may reconnect, so callers only need to return on false.
bool wsType::decoded(const Error& err, const std::string& raw) {
  if (!err) return true;
  conn_.logLineOf(decodeFailureLine(err.text(), raw));
  conn_.reconnectIfNeeded();
  return false;
}

void wsType::setSettingsTabUpdate(std::function<void()> update) {
  MutexLock g(hookMutex_);
  settingsTabUpdate_ = std::move(update);
}

// The hook is copied under the lock and called after the lock is released, so it runs without
// hookMutex_ held.
void wsType::updateSettingsTab() {
  std::function<void()> update;
  {
    MutexLock g(hookMutex_);
    update = settingsTabUpdate_;
  }
  if (update) update();
}

void wsType::checkFWVersion(std::function<void()> onSuccess) {
  conn_.reqHandler().sendReq("check", [this, onSuccess](const std::string& msg) {
    std::int64_t fwver = 0;
    // A reply without fwver leaves it at 0, and 0 is compared against the minimum like any other
    // version.
    if (!decode(msg, true, [&](const JsonObject& o, JsonReader&) { o.get("fwver", fwver); }))
      return;
    // Too old: the error is shown and onSuccess is not called.
    if (fwver < minFirmwareVersion)
      return conn_.showConnectionError(Error("Device firmware needs to be minimum v27."));
    if (onSuccess) onSuccess();
  });
}

void wsType::enableWebAudio() {
  const std::string uid = conn_.withState([](connectionStateType& s) { return s.uid; });
  const bool mic = conn_.devicesRef().getMicEnabled(uid);
  // The session id is taken before sending, so handleWebAudioData can drop a reply that arrives
  // after a reconnect.
  const std::uint64_t session = conn_.sessionId();
  conn_.reqHandler().sendReq(
      "webaudio", [this, session](const std::string& msg) { handleRespWebAudio(msg, session); },
      [mic](JsonWriter& w) {
        w.beginObject().field("enable", 1).field("enable_mic", mic ? 1 : 0).endObject();
      });
}

void wsType::toggleMic() {
  const std::string uid = conn_.withState([](connectionStateType& s) { return s.uid; });
  devicesType& reg = conn_.devicesRef();
  // The flipped mic setting is stored and saved before the request goes out, so it stays whatever
  // the device replies. Only enable_mic is sent.
  const bool mic = !reg.getMicEnabled(uid);
  reg.setMicEnabled(uid, mic);
  reg.save();
  const std::uint64_t session = conn_.sessionId();
  conn_.reqHandler().sendReq(
      "webaudio", [this, session](const std::string& msg) { handleRespWebAudio(msg, session); },
      [mic](JsonWriter& w) { w.beginObject().field("enable_mic", mic ? 1 : 0).endObject(); });
}

void wsType::getCPSettings() {
  conn_.reqHandler().sendReq("cpsettings", [this](const std::string& msg) {
    std::int64_t active = 0;
    std::vector<std::string> names;
    if (!decode(msg, true, [&](const JsonObject& o, JsonReader&) {
          o.get("active_cp", active);
          o.get("cp_names", names);
        }))
      return;
    conn_.withState([&](connectionStateType& s) {
      s.profileNames = std::move(names);
      s.profileActiveIdx = active;
    });
    conn_.updateStatus();
  });
}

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

namespace {

void readWebAudio(const JsonObject& o, webAudioData& d) {
  o.get("enabled", d.Enabled);
  o.get("mic_enabled", d.MicEnabled);
  o.get("mic_can_be_disabled", d.MicCanBeDisabled);
}

}  // namespace

void wsType::getMicSettings() {
  conn_.reqHandler().sendReq("micsettings", [this](const std::string& msg) {
    connectionMicSettings m;
    if (!decode(msg, true, [&](const JsonObject& o, JsonReader&) { readMicSettings(o, m); }))
      return;
    conn_.withState([&](connectionStateType& s) { s.micSettings = m; });
  });
}

namespace {

void writeMicSettings(JsonWriter& w, const connectionMicSettings& m) {
  w.beginObject()
      .field("dst_id", m.DstID)
      .field("dst_callsign", m.DstCallsign)
      .field("msg", m.Msg)
      .field("src_suffix", m.SrcSuffix)
      .field("gain_db_to_dmr", m.GainDbToDMR)
      .field("gain_db_to_dstar", m.GainDbToDSTAR)
      .field("gain_db_to_c4fm", m.GainDbToC4FM)
      .field("gain_db_to_nxdn", m.GainDbToNXDN)
      .field("private_call", m.PrivateCall)
      .field("agc_enabled", m.AGCEnabled)
      .field("agc_max_gain_db", m.AGCMaxGainDb)
      .endObject();
}

}  // namespace

void wsType::saveMicSettings(const connectionMicSettings& m) {
  conn_.reqHandler().sendReq(
      "micsettings",
      [this](const std::string& msg) {
        // The device's reply, not the values sent, becomes the stored settings.
        connectionMicSettings saved;
        if (!decode(msg, true,
                    [&](const JsonObject& o, JsonReader&) { readMicSettings(o, saved); }))
          return;
        conn_.withState([&](connectionStateType& s) { s.micSettings = saved; });
        updateSettingsTab();
        dialogs().showInfo("Settings", "Settings saved.");
      },
      [m](JsonWriter& w) { writeMicSettings(w, m); });
}

void wsType::handleRespWebAudio(const std::string& msg, std::uint64_t session) {
  webAudioData d;
  if (decode(msg, true, [&](const JsonObject& o, JsonReader&) { readWebAudio(o, d); }))
    handleWebAudioData(d, session);
}

void wsType::handleWebAudioData(const webAudioData& d, std::uint64_t session) {
  // A reply or push from an older session changes nothing.
  if (!conn_.isCurrentSession(session)) return;
  // Web audio reported off only triggers reconnectIfNeeded; no button or audio mode is touched.
  if (d.Enabled == 0) return conn_.reconnectIfNeeded();
  ConnectionUiPort* ui = conn_.ui();
  // ui may be null, in which case the buttons are skipped but the audio mode hook still runs.
  if (ui) ui->setPttButton(d.MicEnabled != 0 ? pttButtonState::enabled : pttButtonState::disabled);
  if (auto mode = conn_.hooks().applyAudioMode) mode(session, d.MicEnabled != 0);
  if (ui) ui->setMicModeButtonVisible(d.MicCanBeDisabled != 0);
}

void wsType::handleMsgTypeState(const deviceMessage& msg) {
  std::int64_t code = 0;
  if (!decode(msg, [&](const JsonObject& o, JsonReader&) { o.get("state", code); })) return;
  conn_.withState([&](connectionStateType& s) { s.stateCode = code; });
  conn_.updateStatus();
}

void wsType::handleMsgTypeConnector(const deviceMessage& msg) {
  std::int64_t id = 0;
  if (!decode(msg, [&](const JsonObject& o, JsonReader&) { o.get("id", id); })) return;
  conn_.withState([&](connectionStateType& s) { s.connectorCode = id; });
  conn_.updateStatus();
  // The Settings tab swaps its items for the new connector's.
  updateSettingsTab();
}

void wsType::handleMsgTypeConnectedTo(const deviceMessage& msg) {
  std::string to, server;
  std::int64_t readOnly = 0;
  if (!decode(msg, [&](const JsonObject& o, JsonReader&) {
        o.get("to", to);
        o.get("server", server);
        o.get("read_only", readOnly);
      }))
    return;
  conn_.withState([&](connectionStateType& s) {
    // to wins over server, and with both empty the text is N/A.
    s.connectedTo = !to.empty() ? to : !server.empty() ? server : "N/A";
    // Only a positive read_only counts as read-only.
    s.readOnly = readOnly > 0;
  });
  conn_.updateStatus();
}

namespace {

// A 32-bit float value: a number within float's range.
void readFloat(const JsonObject& o, JsonReader& r, std::string_view key, float& out) {
  auto v = o.find(key);
  double d = 0;
  // A missing key, a null, or a value that does not read as a number leaves out unchanged.
  if (!v || !v->read(d) || v->isNull()) return;
  // The negated comparison also rejects NaN and infinities. r.fail marks the whole message as
  // failed, so decode returns false.
  if (!(std::fabs(d) <= FLT_MAX)) return r.fail(v->path(), "number out of range for float32");
  out = static_cast<float>(d);
}

void readCallLogMsg(const JsonObject& o, JsonReader& r, callLogMsg& m) {
  o.get("id", m.id);
  o.get("ts", m.ts);
  o.get("started_ts", m.startedTs);
  o.get("dst", m.dst);
  o.get("src", m.src);
  o.get("entrytype", m.entryType);
  readFloat(o, r, "duration", m.duration);
  readFloat(o, r, "ber", m.ber);
  readFloat(o, r, "loss", m.loss);
  o.get("rssi", m.rssi);
}

// An optional sign and decimal digits within the signed 64-bit range; else 0.
std::int64_t decimalOrZero(std::string_view s) {
  // One leading plus is accepted because from_chars rejects it. "++5", "+-5", trailing characters
  // and overflow all give 0. For example, "+42" gives 42, "-7" gives -7 and "4a" gives 0.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A destination "A/B" becomes Dst B with OrigDst A. The last slash splits it, so "A/B/C" gives
// OrigDst "A/B".
void rerouteAtLastSlash(CallLogEntry& e) {
  const auto slash = e.Dst.rfind('/');
  if (slash == std::string::npos) return;
  e.Reroute.OrigDst = e.Dst.substr(0, slash);
  e.Dst = e.Dst.substr(slash + 1);
  e.Reroute.Rerouted = true;
}

void c4fmDestination(CallLogEntry& e, const std::string& received) {
  if (e.Dst.size() >= 5 && (e.Dst.starts_with("*****") || e.Dst.starts_with("FFFFF"))) {
    const auto slash = e.Dst.rfind('/');
    if (slash != std::string::npos) {
      e.C4FM.DGID = decimalOrZero(std::string_view(e.Dst).substr(slash + 1));
      e.Dst = e.Dst.substr(0, slash);
    }
    if (received.starts_with("*****")) e.Dst = "ALL";
  }
  // Characters 5 to 9 of a destination of ten or more are the RadioID, with "*****" meaning none.
  // A destination of ALL is too short to reach this.
  if (e.Dst.size() >= 10) {
    std::string id = e.Dst.substr(5, 5);
    e.C4FM.RadioID = id == "*****" ? "" : id;
  }
}

}  // namespace

// Converts seconds to nanoseconds and clamps the result: zero, negative and NaN give 0, and 2^63
// ns or more gives INT64_MAX. For example, 1.5 s gives 1500000000 ns.
std::chrono::nanoseconds durationFromSeconds(float seconds) {
  const float ns = seconds * 1000000000.0f;
  // 2^63, exactly representable; every float below it fits an int64.
  constexpr float limit = 9223372036854775808.0f;
  if (!(ns > 0)) return std::chrono::nanoseconds(0);  // NaN too
  if (ns >= limit) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// e starts as the log's stored entry for the id, so fields not set here keep their values. Only
// the shaping of the destination depends on the modem mode.
CallLogEntry callLogEntryFromMsg(CallLogEntry e, const callLogMsg& m) {
  e.ID = m.id;
  e.TS = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(m.ts));
  e.StartedTS = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(m.startedTs));
  e.Dst = m.dst;
  e.Src = m.src;
  e.Type = decodeCallEntryType(m.entryType);
  switch (e.Type.ModemMode) {
    case ModemModeDMR:
    case ModemModeNXDN:
    case ModemModeP25:
      rerouteAtLastSlash(e);
      break;
    case ModemModeC4FM:
    case ModemModeC4FMHalfDeviation:
      c4fmDestination(e, m.dst);
      break;
    default:
      break;
  }
  e.Duration = durationFromSeconds(m.duration);
  e.TotalBERPercent = m.ber;
  e.TotalLossPercent = m.loss;
  e.TotalRSSI = m.rssi;
  return e;
}

void wsType::handleMsgTypeCallLog(const deviceMessage& msg) {
  callLogMsg m;
  if (!decode(msg, [&](const JsonObject& o, JsonReader& r) { readCallLogMsg(o, r, m); })) return;
  // Handlers run one at a time, so nothing about this call comes in between.
  callLog_.updateEntry(callLogEntryFromMsg(callLog_.getEntry(m.id), m));
}

void wsType::handleMsgTypeCallUpdate(const deviceMessage& msg) {
  std::string id;
  CallLogEntryCurrentData d;
  if (!decode(msg, [&](const JsonObject& o, JsonReader&) {
        o.get("id", id);
        o.get("bit_errors", d.BitErrors);
        o.get("lost", d.LostPackets);
        o.get("rssi", d.RSSI);
      }))
    return;
  callLog_.updateCurrentData(id, d);
}

void wsType::handleMsgTypeDstarMsg(const deviceMessage& msg) {
  std::string id, text;
  if (!decode(msg, [&](const JsonObject& o, JsonReader&) {
        o.get("id", id);
        o.get("msg", text);
      }))
    return;
  callLog_.updateDstarMsg(id, std::move(text));
}

void wsType::handleMsgTypeTalkerAlias(const deviceMessage& msg) {
  std::string id, ta;
  if (!decode(msg, [&](const JsonObject& o, JsonReader&) {
        o.get("id", id);
        o.get("ta", ta);
      }))
    return;
  callLog_.updateTalkerAlias(id, std::move(ta));
}

void wsType::handleMsgTypeCrossModeCallInfo(const deviceMessage& msg) {
  std::string id;
  CrossModeCallInfo d;
  std::int64_t isPrivate = 0, toMode = 0;
  if (!decode(msg, [&](const JsonObject& o, JsonReader&) {
        o.get("id", id);
        o.get("dst", d.Dst);
        o.get("src", d.Src);
        o.get("isprivate", isPrivate);
        o.get("tomodemmode", toMode);
      }))
    return;
  // Only a positive isprivate makes the call private.
  d.GroupOrPrivateCall = isPrivate > 0 ? PrivateCall : GroupCall;
  // A mode beyond the enumeration's width is unlisted, never a wrapped one.
  d.ToModemMode = toMode >= INT32_MIN && toMode <= INT32_MAX ? static_cast<ModemMode>(toMode)
                                                             : static_cast<ModemMode>(-1);
  callLog_.updateCrossModeCallInfo(id, std::move(d));
}

void wsType::handleMsgTypeCSD(const deviceMessage& msg) {
  std::string idType;
  csdEntry e;
  if (!decode(msg, [&](const JsonObject& o, JsonReader&) {
        o.get("id_type", idType);
        o.get("id", e.id);
        o.get("callsign", e.callsign);
        o.get("name", e.name);
      }))
    return;
  e.idType = csdType::parseTypeFromString(idType);
  csd_.addOrUpdate(std::move(e));
}

void wsType::handleMsgTypeWebAudio(const deviceMessage& msg) {
  // Pushed on the session's own read loop, which ends with its session.
  const std::uint64_t session = conn_.sessionId();
  webAudioData d;
  if (!decode(msg, [&](const JsonObject& o, JsonReader&) {
        JsonObject data;
        // Pushed web audio fields sit under data, whereas the webaudio reply reads them straight
        // from resp.
        if (o.get("data", data)) readWebAudio(data, d);
      }))
    return;
  // The session captured before decoding is passed on, so the same stale-session check applies as
  // for replies.
  handleWebAudioData(d, session);
}

void wsType::sendMicData(micDataType type, std::span<const std::uint8_t> payload) {
  conn_.sendMicData(type, payload);
}

wsType& ws() {
  return connection().wsApi();
}

}  // namespace kvn
