#pragma once
// Strict typed JSON reading and an ordered compact writer.
//
// Reading: keys are matched without regard to ASCII case (an exact match wins);
// a missing key or a null leaves the target as it was; a wrong type, a number
// with a fraction or exponent for an integer, or a value out of the target's
// range is an error. The reader keeps the first error. In stopAtFirstError mode
// every read after it is refused; in goOnPastErrors mode the other values are
// still read and the first error is reported at the end.
//
//   kvn::JsonReader r(kvn::JsonReader::Mode::goOnPastErrors);
//   if (kvn::Error e = r.parse(text)) return e;
//   kvn::JsonObject o = r.rootObject();
//   o.get("UID", rec.UID);
//   o.get("Port", rec.port);  // uint16_t: 70000 is an error
//   if (!r.ok()) return r.error();
//
// Writing: JsonWriter builds compact text in the order it is told, with "<",
// ">" and "&" written as \u003c, \u003e and \u0026.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kvn {

enum class JsonType { null, boolean, integer, number, string, array, object };

class JsonReader;
class JsonObject;
class JsonArray;

// A view of one value inside a JsonReader's document. Cheap to copy; valid
// while the reader lives and has not parsed another text.
class JsonValue {
 public:
  JsonType type() const;
  bool isNull() const { return type() == JsonType::null; }
  // Where the value sits, for error texts: "Devices[2].Name"; "" for the root.
  const std::string& path() const { return path_; }

  // Each read returns false on an error (recorded in the reader) and leaves
  // out unchanged then; a null also leaves out unchanged and returns true.
  bool read(bool& out) const;
  bool read(std::string& out) const;
  bool read(std::int64_t& out) const;
  bool read(std::int32_t& out) const;
  bool read(std::uint64_t& out) const;
  bool read(std::uint32_t& out) const;
  bool read(std::uint16_t& out) const;
  bool read(std::uint8_t& out) const;
  bool read(double& out) const;
  // A null gives an empty object or array.
  bool read(JsonObject& out) const;
  bool read(JsonArray& out) const;

  // The value as compact JSON text, with the writer's escapes.
  std::string dump() const;

 private:
  friend class JsonReader;
  friend class JsonObject;
  friend class JsonArray;
  JsonValue(const void* node, JsonReader* reader, std::string path)
      : node_(node), reader_(reader), path_(std::move(path)) {}
  template <class T>
  bool readInt(T& out, const char* typeName) const;
  bool admit() const;
  bool wrongType(const char* expected) const;

  const void* node_ = nullptr;  // the library's node; see json.cpp
  JsonReader* reader_ = nullptr;
  std::string path_;
};

// A view of a JSON object (or of nothing: then every key is missing).
class JsonObject {
 public:
  JsonObject() = default;

  // The value under key: exact match first, else the first key equal to it
  // ignoring ASCII case. nullopt when missing; the value may be null.
  std::optional<JsonValue> find(std::string_view key) const;
  bool has(std::string_view key) const;  // present and not null
  std::vector<std::string> keys() const;
  std::size_t size() const;
  const std::string& path() const { return path_; }

  // Reads key into out with JsonValue::read; a missing key leaves out as it
  // was. Returns false on an error.
  template <class T>
  bool get(std::string_view key, T& out) const {
    auto v = find(key);
    return !v || v->read(out);
  }
  bool get(std::string_view key, std::vector<std::string>& out) const;
  bool get(std::string_view key, std::vector<std::int64_t>& out) const;

  // Reads an array of objects: each object becomes one T, filled in by
  // readItem(const JsonObject&, T&) from a value-initialised T. Null
  // elements are left out; an element that is not an object is an error and
  // is left out. A missing or null key leaves out as it was.
  template <class T, class F>
  bool getArray(std::string_view key, std::vector<T>& out, F&& readItem) const;

 private:
  friend class JsonValue;
  JsonObject(const void* node, JsonReader* reader, std::string path)
      : node_(node), reader_(reader), path_(std::move(path)) {}
  std::string childPath(std::string_view key) const;

  const void* node_ = nullptr;
  JsonReader* reader_ = nullptr;
  std::string path_;
};

// A view of a JSON array (or of nothing: then it is empty).
class JsonArray {
 public:
  JsonArray() = default;
  std::size_t size() const;
  JsonValue at(std::size_t i) const;
  const std::string& path() const { return path_; }

 private:
  friend class JsonValue;
  JsonArray(const void* node, JsonReader* reader, std::string path)
      : node_(node), reader_(reader), path_(std::move(path)) {}

  const void* node_ = nullptr;
  JsonReader* reader_ = nullptr;
  std::string path_;
};

// Owns one parsed document and the first error met while reading it.
class JsonReader {
 public:
  enum class Mode { stopAtFirstError, goOnPastErrors };
  explicit JsonReader(Mode mode = Mode::stopAtFirstError);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Parses text (strict JSON, UTF-8). Returns no error or the syntax error.
  // Clears any earlier document and error; views of it become invalid.
  Error parse(std::string_view text);

  JsonValue root();
  // The root as an object; a null root is an empty object, any other type an
  // error (and an empty object).
  JsonObject rootObject();

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }  // the first error
  // Records an error found by the caller ("UID: not 8 hex digits"); the first
  // one is kept.
  void fail(const std::string& path, const std::string& what);
  // Whether reads are still carried out (always, in goOnPastErrors mode).
  bool reading() const { return ok() || mode_ == Mode::goOnPastErrors; }

 private:
  struct Doc;
  Mode mode_;
  std::unique_ptr<Doc> doc_;
  Error error_;
};

// Parses text and hands its root object to f. Returns no error or the first
// one (syntax, or type errors from reads in f).
Error readJsonObject(std::string_view text, const std::function<void(const JsonObject&)>& f,
                     JsonReader::Mode mode = JsonReader::Mode::stopAtFirstError);

// Builds compact JSON text in insertion order. Misuse (a value where a key is
// due, a key outside an object) is a programming error and asserts.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(double d);  // NaN and infinities are written as null and set error()
  template <std::signed_integral T>
  JsonWriter& value(T v) {
    return writeInt(static_cast<std::int64_t>(v));
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) JsonWriter& value(T v) {
    return writeUint(static_cast<std::uint64_t>(v));
  }
  JsonWriter& null();
  // Already encoded JSON text, written as it is.
  JsonWriter& raw(std::string_view json);

  // key(k).value(v) in one call.
  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  const Error& error() const { return error_; }

 private:
  JsonWriter& writeInt(std::int64_t v);
  JsonWriter& writeUint(std::uint64_t v);
  void beforeValue();

  struct Level {
    bool object;
    bool first = true;
    bool keyDone = false;
  };
  std::vector<Level> stack_;
  std::string out_;
  Error error_;
};

// s as a JSON string literal, with the quotes, in the writer's escaping.
// Invalid UTF-8 becomes \ufffd.
std::string jsonQuote(std::string_view s);

template <class T, class F>
bool JsonObject::getArray(std::string_view key, std::vector<T>& out, F&& readItem) const {
  auto v = find(key);
  if (!v || v->isNull()) return true;
  JsonArray a;
  if (!v->read(a)) return false;
  bool ok = true;
  std::vector<T> items;
  for (std::size_t i = 0; i < a.size(); ++i) {
    JsonValue e = a.at(i);
    if (e.isNull()) continue;
    JsonObject o;
    if (!e.read(o)) {
      ok = false;
      continue;
    }
    T item{};
    readItem(static_cast<const JsonObject&>(o), item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return ok;
}

}  // namespace kvn
