/*
 * Converts the settings file's text to and from settingsData with the platform JSON reader and
 * writer. For text that will not decode, it scans the raw bytes for password values instead.
 * scanPasswords keeps a stack of Frame records, one per open brace, and fills each with the
 * object's first UID and the positions of its passwords. At the closing brace, finish copies the
 * UID onto those passwords and marks the one the decoder would pick as movable. blankPasswords
 * uses those positions to rewrite the text with each complete value emptied.
 */
#include "veru/settings_file.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/ascii_case.h"
#include "platform/json.h"

namespace kvn {
namespace {

void readDevice(const JsonObject& o, deviceEntry& d) {
  o.get("UID", d.UID);
  o.get("Product", d.Product);
  o.get("Name", d.Name);
  // Earlier releases kept the password here in clear text.
  o.get("Password", d.Password);
  o.get("Mute", d.Mute);
  o.get("MicEnabled", d.MicEnabled);
  o.get("FallbackAddress", d.FallbackAddress);
}

void decode(const JsonObject& o, settingsData& d) {
  o.get("PTTLockMode", d.PTTLockMode);
  o.get("PTTLockModeTimeoutMin", d.PTTLockModeTimeoutMin);
  // DevicesEverHeld is only ever turned on, and only when Devices is an array, even an empty one.
  // An encoded file then keeps writing [] rather than null. A null or missing Devices leaves the
  // flag as it was.
  if (auto v = o.find("Devices"); v && v->type() == JsonType::array) d.DevicesEverHeld = true;
  o.getArray("Devices", d.Devices, readDevice);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the JSON string that starts at text[at] (a quote) ends: the index
// after its closing quote, or npos when the text ends first.
std::size_t stringEnd(const std::string& text, std::size_t at) {
  // A backslash skips the byte after it, so an escaped quote never ends the string. A backslash as
  // the text's last byte moves i past the end, so the loop stops and npos is returned.
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

// A key's text with escapes of ASCII characters decoded, enough to tell
// "Password" and "UID" in any spelling.
std::string keyText(const std::string& text, std::size_t begin, std::size_t end) {
  std::string out;
  // begin and end come from stringEnd, so begin + 1 skips the opening quote and i + 1 < end stops
  // before the closing one.
  for (std::size_t i = begin + 1; i + 1 < end; ++i) {
    char c = text[i];
    if (c == '\\' && i + 2 < end) {
      c = text[++i];
      if (c == 'u' && i + 5 < end) {
        unsigned v = std::strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16);
        c = v > 0 && v < 0x80 ? static_cast<char>(v) : '\x80';
        i += 4;
      }
    }
    out.push_back(c);
  }
  return out;
}

// A whole string token decoded as the settings reader decodes it.
std::optional<std::string> decodeString(const std::string& text, std::size_t begin,
                                        std::size_t end) {
  JsonReader r;
  std::string out;
  // The token is parsed alone as a whole JSON document, so escapes decode the same way they do in
  // decodeSettings. A parse error or a root that is not a string gives nullopt.
  if (r.parse(std::string_view(text).substr(begin, end - begin)) || !r.root().read(out))
    return std::nullopt;
  return out;
}

enum class KeyKind { other, uid, uidFolded, password, passwordFolded };

// The exact spellings are tested first, so an object can hold an exact key and a case-folded one
// separately, and finish prefers the exact one.
KeyKind kindOf(const std::string& key) {
  if (key == "UID") return KeyKind::uid;
  if (key == "Password") return KeyKind::password;
  if (lower(key) == "uid") return KeyKind::uidFolded;
  if (lower(key) == "password") return KeyKind::passwordFolded;
  return KeyKind::other;
}

// One object of the text while it is scanned.
struct Frame {
  std::optional<std::string> uid, uidFolded;  // the first of each
  // Indices into the result of the first exact Password value and the first case-folded one in
  // this object.
  std::optional<std::size_t> password, passwordFolded;
  std::vector<std::size_t> passwords;  // indices into the result
};

void finish(const Frame& f, std::vector<passwordInText>& out) {
  // The exact UID wins over a folded one. With neither, uid is empty and no password of this
  // object can be marked movable.
  const std::string uid = f.uid ? *f.uid : f.uidFolded.value_or("");
  for (std::size_t i : f.passwords) out[i].uid = uid;
  const std::optional<std::size_t> picked = f.password ? f.password : f.passwordFolded;
  // At most one value per object is marked: the first exact Password, else the first folded one.
  // It must have decoded to a non-empty string and have a UID. Because finish runs at the closing
  // brace, that UID may stand before or after it.
  if (picked && !uid.empty() && !out[*picked].password.empty()) out[*picked].movable = true;
}

}  // namespace

bool decodeSettings(const std::string& text, settingsData& d, std::string& detail) {
  // goOnPastErrors lets decode keep each value that reads even after another fails. A syntax error
  // returns before d is touched. A wrong type is reported through r.ok() after d has been filled.
  JsonReader r(JsonReader::Mode::goOnPastErrors);
  if (Error e = r.parse(text)) {
    detail = e.text();
    return false;
  }
  decode(r.rootObject(), d);
  if (!r.ok()) detail = r.error().text();
  return r.ok();
}

std::string encodeSettings(const settingsData& d, const std::map<std::string, std::string>& moved) {
  JsonWriter w;
  w.beginObject()
      .field("PTTLockMode", d.PTTLockMode)
      .field("PTTLockModeTimeoutMin", d.PTTLockModeTimeoutMin)
      .key("Devices");
  // null only for a list that is empty and never held a device; a list emptied later still writes
  // [].
  if (d.Devices.empty() && !d.DevicesEverHeld) {
    w.null();
  } else {
    w.beginArray();
    for (const deviceEntry& e : d.Devices) {
      w.beginObject().field("UID", e.UID).field("Product", e.Product).field("Name", e.Name);
      // The password is written only when moved has this UID with exactly this value. A password
      // never moved, or changed since it was moved, is left out.
      if (auto it = moved.find(e.UID); it != moved.end() && it->second == e.Password)
        w.field("Password", e.Password);
      w.field("Mute", e.Mute)
          .field("MicEnabled", e.MicEnabled)
          .field("FallbackAddress", e.FallbackAddress)
          .endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

void mergeRepeatedUIDs(std::vector<deviceEntry>& list) {
  std::map<std::string, std::size_t> first;
  std::vector<deviceEntry> kept;
  for (deviceEntry& d : list) {
    // try_emplace inserts only the first occurrence of a UID, pointing at its slot in kept. For
    // example, A with no password, then B, then A with password x gives A with x, then B.
    auto [it, isNew] = first.try_emplace(d.UID, kept.size());
    if (isNew) {
      kept.push_back(std::move(d));
    } else if (kept[it->second].Password.empty()) {
      kept[it->second].Password = std::move(d.Password);
    }
  }
  list = std::move(kept);
}

std::vector<passwordInText> scanPasswords(const std::string& text) {
  std::vector<passwordInText> out;
  std::vector<Frame> frames;
  // The key whose value comes next; other when the next value is no string.
  KeyKind pending = KeyKind::other;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '"') {
      // Braces are counted even when they are unbalanced; a closing brace with no open frame is
      // ignored.
      if (c == '{') frames.emplace_back();
      if (c == '}' && !frames.empty()) {
        finish(frames.back(), out);
        frames.pop_back();
      }
      // Any other non-blank character cancels a pending key, so only the very next token after the
      // colon can be that key's value.
      if (!isBlank(c)) pending = KeyKind::other;
      ++i;
      continue;
    }
    const std::size_t end = stringEnd(text, i);
    // A string cut off by the end of the text is taken to run to text.size(). A password of that
    // kind is recorded as incomplete and is not decoded.
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    Frame* top = frames.empty() ? nullptr : &frames.back();
    if (pending == KeyKind::password || pending == KeyKind::passwordFolded) {
      passwordInText p;
      p.begin = i;
      p.end = stop;
      p.complete = end != std::string::npos;
      if (p.complete) p.password = decodeString(text, i, end).value_or("");
      if (top) {
        auto& slot = pending == KeyKind::password ? top->password : top->passwordFolded;
        // Only the first value of each spelling becomes the object's pick, but every value is
        // listed so it still receives the UID.
        if (!slot) slot = out.size();
        top->passwords.push_back(out.size());
      }
      out.push_back(std::move(p));
    } else if (pending == KeyKind::uid || pending == KeyKind::uidFolded) {
      // top is non-null here: a UID kind is only made pending while a frame is open, and any brace
      // in between resets pending. A cut-off UID is ignored, and only the first one is kept.
      auto& slot = pending == KeyKind::uid ? top->uid : top->uidFolded;
      if (end != std::string::npos && !slot) slot = decodeString(text, i, end);
    } else if (end != std::string::npos) {
      // A key when a colon follows it; only keys inside an object count.
      std::size_t j = end;
      while (j < text.size() && isBlank(text[j])) ++j;
      if (j < text.size() && text[j] == ':') {
        pending = top ? kindOf(keyText(text, i, end)) : KeyKind::other;
        // Skipping past the colon matters: the colon is non-blank, so the check at the top of the
        // loop would otherwise cancel the key just found.
        i = j + 1;
        continue;
      }
    }
    pending = KeyKind::other;
    i = stop;
  }
  // Objects left open at the end are finished innermost first, so a cut-off file still gets UIDs
  // and movable flags.
  while (!frames.empty()) {
    finish(frames.back(), out);
    frames.pop_back();
  }
  return out;
}

// Only complete values are replaced, and sorting by begin lets one forward pass copy the text
// between them. A value that overlaps the previous one or reaches past the text is skipped. For
// example, {"Password":"ab"} with begin 12 and end 16 becomes {"Password":""}.
std::string blankPasswords(const std::string& text, const std::vector<passwordInText>& values) {
  std::vector<const passwordInText*> sorted;
  for (const passwordInText& p : values)
    if (p.complete) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(),
            [](const passwordInText* a, const passwordInText* b) { return a->begin < b->begin; });
  std::string out;
  std::size_t at = 0;
  for (const passwordInText* p : sorted) {
    if (p->begin < at || p->end > text.size()) continue;
    out.append(text, at, p->begin - at);
    out += "\"\"";
    at = p->end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace kvn
