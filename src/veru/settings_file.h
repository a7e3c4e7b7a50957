#pragma once
// The settings file's format: its decoding and encoding, and a lenient scan
// of a file that does not decode for the device passwords that earlier
// releases kept in it in clear text. Functions of text alone: no file, no
// lock, no credential store.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "veru/device_entry.h"

namespace kvn {

// The settings file's content.
struct settingsData {
  bool PTTLockMode = false;
  std::int64_t PTTLockModeTimeoutMin = 0;  // 3 once validated
  std::vector<deviceEntry> Devices;        // most recently used first
  // Whether Devices has ever held a device (or the file said []): the file
  // then says "Devices":[] for an empty list instead of null.
  bool DevicesEverHeld = false;
};

// Decodes text into d. Keys are matched without regard to case; a missing
// or null key leaves its value as it was; a value that decodes stays even
// when another does not. False when text is not JSON or a value has the
// wrong type; why then goes to detail.
bool decodeSettings(const std::string& text, settingsData& d, std::string& detail);

// The file's bytes: compact, keys in a fixed order. A device's password is
// written only where moved holds that very password for its UID (one the
// file held and the credential store has not confirmed yet).
std::string encodeSettings(const settingsData& d, const std::map<std::string, std::string>& moved);

// The first entry of a UID stays and later ones go; when the first has no
// password, the first later one that has one gives it.
void mergeRepeatedUIDs(std::vector<deviceEntry>& list);

// One "Password" value (the key in any case) in a settings file's text.
struct passwordInText {
  std::size_t begin = 0, end = 0;  // the value's bytes, quotes included
  bool complete = false;           // the string ends before the text does
  // The value decoded; empty when it does not decode.
  std::string password;
  // The UID of the object it stands in; empty when that has none.
  std::string uid;
  // The object's password (as the decoder picks it: the exact key first),
  // not empty, decoding, with a UID beside it: it can be moved.
  bool movable = false;
  // Some character of a password stands here, whole or cut off.
  bool holdsText() const { return end - begin > (complete ? 2u : 1u); }
};

// Every "Password" value of text, in order, whatever else in it does not
// parse: a file cut off, junk in front, a stray bracket. An object's UID
// may stand before or after its password; an object cut off ends with the
// text.
std::vector<passwordInText> scanPasswords(const std::string& text);

// text with each of the given values (complete ones) replaced by "".
std::string blankPasswords(const std::string& text, const std::vector<passwordInText>& values);

}  // namespace kvn
