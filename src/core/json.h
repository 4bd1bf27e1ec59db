// JSON values as the program exchanges them with the game server and scripts:
// objects keep their member order and repeated names, numbers their decimal
// text, strings their bytes. readJson and writeJson are the strict reader and
// the compact writer.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_number.h"

namespace brassvane {

struct JsonMember;
class JsonValue;

using JsonArray = std::vector<JsonValue>;
// Members in order; a name may occur more than once.
using JsonObject = std::vector<JsonMember>;

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // null.
  JsonValue() = default;

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Data(b)); }
  static JsonValue number(JsonNumber n) { return JsonValue(Data(std::move(n))); }
  // A finite double (JsonError otherwise); written as an integer when whole.
  static JsonValue number(double d) { return number(JsonNumber::fromDouble(d)); }
  static JsonValue integer(long long n) { return number(JsonNumber::fromInteger(n)); }
  static JsonValue string(std::string s) { return JsonValue(Data(std::move(s))); }
  static JsonValue array(JsonArray elements = {}) { return JsonValue(Data(std::move(elements))); }
  static JsonValue object(JsonObject members = {});
  static JsonValue object(std::initializer_list<JsonMember> members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // The content when the value is of that kind, nullptr otherwise.
  const bool* getBool() const { return std::get_if<bool>(&data_); }
  const JsonNumber* getNumber() const { return std::get_if<JsonNumber>(&data_); }
  const std::string* getString() const { return std::get_if<std::string>(&data_); }
  const JsonArray* getArray() const { return std::get_if<JsonArray>(&data_); }
  JsonArray* getArray() { return std::get_if<JsonArray>(&data_); }
  const JsonObject* getObject() const { return std::get_if<JsonObject>(&data_); }
  JsonObject* getObject() { return std::get_if<JsonObject>(&data_); }

  // The content; JsonError naming the expected kind when the value is of another.
  bool asBool() const;
  const JsonNumber& asNumber() const;
  const std::string& asString() const;
  const JsonArray& asArray() const;
  const JsonObject& asObject() const;

  // The value of the first member with this name; nullptr when there is none or
  // this value is not an object.
  const JsonValue* find(std::string_view name) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // In the order of Kind.
  using Data = std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject>;
  explicit JsonValue(Data data) : data_(std::move(data)) {}

  Data data_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  friend bool operator==(const JsonMember& a, const JsonMember& b) = default;
};

// The name of a kind as messages show it ("object", "string", ...).
const char* jsonKindName(JsonValue::Kind kind);

// Builds an object member by member, in order.
class JsonObjectBuilder {
 public:
  JsonObjectBuilder& add(std::string name, JsonValue value);
  JsonObjectBuilder& addString(std::string name, std::string text);
  // The object; the builder is empty afterwards.
  JsonValue build();

 private:
  JsonObject members_;
};

// Deepest nesting of arrays and objects that is read or written.
inline constexpr size_t kJsonMaxDepth = 1000;

// Reads JSON text in strict form: one object or one array that begins at the
// first byte of the text, with only white space after it. Member order and
// repeated names are kept, numbers keep their source text, a \uXXXX escape
// becomes the UTF-8 bytes of its code point (surrogate pairs combined), every
// other byte is kept as it is. Raises JsonError with the reason and the byte
// offset, or for nesting deeper than kJsonMaxDepth.
JsonValue readJson(std::string_view text);

// Writes a value as compact JSON in strict form: an array or object as it is,
// any other value as a one-element array that holds it.
std::string writeJson(const JsonValue& value);

// Writes a value as compact JSON, a top-level null, boolean, number or string
// as itself. No white space; whole numbers as integers with all their digits;
// in strings only the double quote, the backslash and bytes below 32 escaped
// (\b \f \n \r \t, the others as \u00xx), every other byte as it is. Raises
// JsonError for nesting deeper than kJsonMaxDepth.
std::string writeJsonValue(const JsonValue& value);

}  // namespace brassvane
