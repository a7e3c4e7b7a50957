// libFuzzer target: any bytes as the settings file, in memory. What load
// decodes, save encodes and a second load reads back the same; the lenient
// password scan of a file that does not decode finds the same passwords in
// its copy, with exactly the moved ones blanked.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "veru/settings_file.h"

using namespace kvn;

namespace {

// As load keeps a file's devices; gives the passwords it holds.
std::map<std::string, std::string> loadDevices(settingsData& d) {
  mergeRepeatedUIDs(d.Devices);
  std::map<std::string, std::string> moved;
  for (const deviceEntry& e : d.Devices)
    if (!e.Password.empty()) moved[e.UID] = e.Password;
  return moved;
}

void checkRoundTrip(const std::string& text) {
  settingsData d;
  std::string why;
  decodeSettings(text, d, why);
  const std::string first = encodeSettings(d, loadDevices(d));
  settingsData back;
  if (!decodeSettings(first, back, why)) __builtin_trap();
  const std::string second = encodeSettings(back, loadDevices(back));
  if (first != second) __builtin_trap();
}

void checkScan(const std::string& text) {
  const std::vector<passwordInText> found = scanPasswords(text);
  std::vector<passwordInText> moved;
  std::size_t at = 0;
  for (const passwordInText& p : found) {
    if (p.begin < at || p.end < p.begin || p.end > text.size()) __builtin_trap();
    if (p.movable && (p.uid.empty() || p.password.empty() || !p.complete)) __builtin_trap();
    at = p.end;
    if (p.movable) moved.push_back(p);
  }
  // Blanking keeps the text's shape: the copy holds the same values, the
  // moved ones empty and every other as it was.
  const std::string copy = blankPasswords(text, moved);
  const std::vector<passwordInText> again = scanPasswords(copy);
  if (again.size() != found.size()) __builtin_trap();
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (again[i].uid != found[i].uid || again[i].complete != found[i].complete) __builtin_trap();
    const bool blanked = found[i].movable;
    if (blanked ? again[i].holdsText() : again[i].password != found[i].password) __builtin_trap();
    if (!blanked && copy.compare(again[i].begin, again[i].end - again[i].begin, text,
                                 found[i].begin, found[i].end - found[i].begin) != 0)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkRoundTrip(text);
  checkScan(text);
  return 0;
}
