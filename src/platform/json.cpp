#include "platform/json.h"

#include <strings.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kvn {
namespace {

using Json = nlohmann::json;

// The views hold const void* so the header need not name the library type; this casts back, and p
// must point at a node inside a live reader's document.
const Json& node(const void* p) {
  return *static_cast<const Json*>(p);
}

// Gives the "got ..." part of type errors; all three library number kinds read as "a number".
const char* typeText(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

// Builds the prefix for error text: "Devices[2].Name" gives "\"Devices[2].Name\": ", and the root
// path "" gives none.
std::string where(const std::string& path) {
  return path.empty() ? "" : "\"" + path + "\": ";
}

// Escapes the bytes that must not appear raw inside HTML. They occur only
// inside strings in JSON text, so a plain pass is safe.
std::string htmlSafe(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
  // exceed U+10FFFF, so they fall to the else branch and return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms and code points past U+10FFFF: E0 80 80 decodes to 0, which is below
  // 0x800, so it returns 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // UTF-16 surrogate code points are never valid in UTF-8.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Deeper documents are refused before the library builds them: a hostile
// text of brackets alone would otherwise cost memory and stack.
constexpr int maxNesting = 64;

// Counts brackets outside strings only, so in ["[["] the brackets inside the string do not count
// and the depth is 1. An escaped quote does not end a string. Unbalanced closers just lower depth;
// the library reports the syntax error afterwards.
Error checkNesting(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxNesting)
        return Error("nesting deeper than " + std::to_string(maxNesting) + " levels");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

}  // namespace

// ---- reader ----

struct JsonReader::Doc {
  Json root;
};

JsonReader::JsonReader(Mode mode) : mode_(mode), doc_(std::make_unique<Doc>()) {}
JsonReader::~JsonReader() = default;

Error JsonReader::parse(std::string_view text) {
  // Clears the old document and error first, so a failed parse leaves a null root.
  error_ = Error();
  doc_->root = Json();
  if (Error e = checkNesting(text)) return error_ = e;
  try {
    doc_->root = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = what.find("] "); what.rfind("[json.exception.", 0) == 0 && p != std::string::npos)
      what.erase(0, p + 2);
    doc_->root = Json();
    error_ = Error(what);
    return error_;
  }
  return Error();
}

// The root has path "", so errors on it carry no prefix.
JsonValue JsonReader::root() {
  return JsonValue(&doc_->root, this, "");
}

// Goes through JsonValue::read: a null root yields a view with no node (empty, no error); any
// other non-object records an error.
JsonObject JsonReader::rootObject() {
  JsonObject o;
  root().read(o);
  return o;
}

// Only the first error is kept, in both modes; later ones are dropped.
void JsonReader::fail(const std::string& path, const std::string& what) {
  if (!error_) error_ = Error(where(path) + what);
}

Error readJsonObject(std::string_view text, const std::function<void(const JsonObject&)>& f,
                     JsonReader::Mode mode) {
  JsonReader r(mode);
  if (Error e = r.parse(text)) return e;
  JsonObject o = r.rootObject();
  // In stopAtFirstError mode f is skipped when the root was not an object; in goOnPastErrors mode
  // f runs on the empty view.
  if (r.reading()) f(o);
  return r.error();
}

// ---- values ----

JsonType JsonValue::type() const {
  // The split follows how the library stored the number: 3 is integer, while 3.0 and 2e3 are
  // number.
  switch (node(node_).type()) {
    case Json::value_t::boolean:
      return JsonType::boolean;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return JsonType::integer;
    case Json::value_t::number_float:
      return JsonType::number;
    case Json::value_t::string:
      return JsonType::string;
    case Json::value_t::array:
      return JsonType::array;
    case Json::value_t::object:
      return JsonType::object;
    default:
      return JsonType::null;
  }
}

// Turns false once an error is recorded in stopAtFirstError mode, so every later read does nothing
// and returns false.
bool JsonValue::admit() const {
  return reader_->reading();
}

// Always returns false, so callers can return its result directly.
bool JsonValue::wrongType(const char* expected) const {
  reader_->fail(path_, std::string("expected ") + expected + ", got " + typeText(node(node_)));
  return false;
}

bool JsonValue::read(bool& out) const {
  if (!admit()) return false;
  const Json& j = node(node_);
  if (j.is_null()) return true;
  if (!j.is_boolean()) return wrongType("a boolean");
  out = j.get<bool>();
  return true;
}

bool JsonValue::read(std::string& out) const {
  if (!admit()) return false;
  const Json& j = node(node_);
  if (j.is_null()) return true;
  if (!j.is_string()) return wrongType("a string");
  out = j.get_ref<const std::string&>();
  return true;
}

template <class T>
bool JsonValue::readInt(T& out, const char* typeName) const {
  if (!admit()) return false;
  const Json& j = node(node_);
  if (j.is_null()) return true;
  if (!j.is_number()) return wrongType("an integer");
  auto outOfRange = [&] {
    reader_->fail(path_, j.dump() + " is out of range for " + typeName);
    return false;
  };
  // 1e19 is whole and at least 9.2e18, so it reports "1e19 is out of range for int64"; 1.5 or 3.0
  // instead reports "expected an integer, got ...".
  if (j.is_number_float()) {
    // A float node is any number written with a fraction or exponent, or
    // too large for 64 bits.
    double d = j.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) >= 9.2e18) return outOfRange();
    reader_->fail(path_, "expected an integer, got " + j.dump());
    return false;
  }
  // The library stores non-negative integers as unsigned. For uint16, 70000 exceeds 65535, giving
  // "70000 is out of range for uint16".
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return outOfRange();
    out = static_cast<T>(u);
    return true;
  }
  // Only negative integers reach here; for an unsigned T, -1 fails the s < 0 test.
  auto s = j.get<std::int64_t>();
  if constexpr (std::is_signed_v<T>) {
    if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return outOfRange();
  } else {
    if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) return outOfRange();
  }
  out = static_cast<T>(s);
  return true;
}

bool JsonValue::read(std::int64_t& out) const {
  return readInt(out, "int64");
}
bool JsonValue::read(std::int32_t& out) const {
  return readInt(out, "int32");
}
bool JsonValue::read(std::uint64_t& out) const {
  return readInt(out, "uint64");
}
bool JsonValue::read(std::uint32_t& out) const {
  return readInt(out, "uint32");
}
bool JsonValue::read(std::uint16_t& out) const {
  return readInt(out, "uint16");
}
bool JsonValue::read(std::uint8_t& out) const {
  return readInt(out, "uint8");
}

// Integers are accepted too and converted to double.
bool JsonValue::read(double& out) const {
  if (!admit()) return false;
  const Json& j = node(node_);
  if (j.is_null()) return true;
  if (!j.is_number()) return wrongType("a number");
  out = j.get<double>();
  return true;
}

bool JsonValue::read(JsonObject& out) const {
  // out becomes an empty view with this path before any check, so after a refusal, a null or a
  // wrong type it has no node and every key reads as missing.
  out = JsonObject(nullptr, reader_, path_);
  if (!admit()) return false;
  const Json& j = node(node_);
  if (j.is_null()) return true;
  if (!j.is_object()) return wrongType("an object");
  out.node_ = node_;
  return true;
}

bool JsonValue::read(JsonArray& out) const {
  out = JsonArray(nullptr, reader_, path_);
  if (!admit()) return false;
  const Json& j = node(node_);
  if (j.is_null()) return true;
  if (!j.is_array()) return wrongType("an array");
  out.node_ = node_;
  return true;
}

std::string JsonValue::dump() const {
  // error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing. ensure_ascii
  // false keeps other non-ASCII text raw, and htmlSafe then adds the writer's escapes.
  return htmlSafe(node(node_).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---- objects and arrays ----

std::string JsonObject::childPath(std::string_view key) const {
  // Builds the path from the key as asked, not as stored: "Devices[2]" plus "Name" gives
  // "Devices[2].Name".
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

std::optional<JsonValue> JsonObject::find(std::string_view key) const {
  if (!node_) return std::nullopt;
  const Json& j = node(node_);
  // The exact match is tried first; only on a miss does the linear scan compare ASCII
  // case-insensitively, taking the first hit in the library's iteration order.
  auto it = j.find(key);
  if (it == j.end()) {
    for (it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) break;
    }
  }
  if (it == j.end()) return std::nullopt;
  return JsonValue(&*it, reader_, childPath(key));
}

bool JsonObject::has(std::string_view key) const {
  auto v = find(key);
  return v && !v->isNull();
}

std::vector<std::string> JsonObject::keys() const {
  std::vector<std::string> out;
  if (!node_) return out;
  for (auto& [k, v] : node(node_).items()) out.push_back(k);
  return out;
}

std::size_t JsonObject::size() const {
  return node_ ? node(node_).size() : 0;
}

template <class T>
static bool readList(const JsonObject& o, std::string_view key, std::vector<T>& out) {
  auto v = o.find(key);
  if (!v || v->isNull()) return true;
  JsonArray a;
  if (!v->read(a)) return false;
  // Fills a temporary so out is replaced only after every element has been tried. Putting read
  // before && keeps reading past a failed element. For int64, [1,"x",3] gives out {1,0,3} and
  // returns false.
  std::vector<T> items(a.size());
  bool ok = true;
  for (std::size_t i = 0; i < a.size(); ++i) ok = a.at(i).read(items[i]) && ok;
  out = std::move(items);
  return ok;
}

bool JsonObject::get(std::string_view key, std::vector<std::string>& out) const {
  return readList(*this, key, out);
}

bool JsonObject::get(std::string_view key, std::vector<std::int64_t>& out) const {
  return readList(*this, key, out);
}

std::size_t JsonArray::size() const {
  return node_ ? node(node_).size() : 0;
}

JsonValue JsonArray::at(std::size_t i) const {
  // The assert disappears in release builds, so callers must keep i below size().
  assert(node_ && i < size());
  return JsonValue(&node(node_)[i], reader_, path_ + "[" + std::to_string(i) + "]");
}

// ---- writer ----

std::string jsonQuote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid multi-byte sequences are copied raw, not escaped.
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void JsonWriter::beforeValue() {
  // At the root only one value may be written.
  if (stack_.empty()) {
    assert(out_.empty() && "one top-level value");
    return;
  }
  Level& l = stack_.back();
  // In an object, key has already written the comma, so this only consumes the pending key.
  if (l.object) {
    assert(l.keyDone && "a key is due");
    l.keyDone = false;
    return;
  }
  if (!l.first) out_ += ',';
  l.first = false;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // Closing while a key awaits its value is misuse.
  assert(!stack_.empty() && stack_.back().object && !stack_.back().keyDone);
  stack_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  assert(!stack_.empty() && !stack_.back().object);
  stack_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  assert(!stack_.empty() && stack_.back().object && !stack_.back().keyDone);
  Level& l = stack_.back();
  // In objects the comma goes before the key, not before the value.
  if (!l.first) out_ += ',';
  l.first = false;
  l.keyDone = true;
  out_ += jsonQuote(k);
  out_ += ':';
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  beforeValue();
  out_ += jsonQuote(s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  // A non-finite value records the first such error and writes null instead, so the text stays
  // valid JSON.
  if (!std::isfinite(d)) {
    if (!error_) error_ = Error("unsupported number " + std::to_string(d));
    return null();
  }
  beforeValue();
  char buf[32];
  // to_chars without a precision gives the shortest text that reads back to the same double: 0.1
  // gives "0.1", and 3.0 gives "3", which a reader then sees as an integer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::writeInt(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::writeUint(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text is not checked; it counts as one value for comma placement.
JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace kvn
