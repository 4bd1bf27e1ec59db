#include "core/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>

namespace brassvane {

// ---- Values ----

JsonValue JsonValue::object(JsonObject members) { return JsonValue(Data(std::move(members))); }

JsonValue JsonValue::object(std::initializer_list<JsonMember> members) {
  // The explicit JsonObject selects the vector overload; passing members on directly would call
  // this function again.
  return object(JsonObject(members));
}

const char* jsonKindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "boolean";
    case JsonValue::Kind::Number: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
  }
  return "unknown";
}

namespace {

// Shared by the as... accessors: a null pointer from the matching get... call means the value is
// of another kind. asBool on a string raises "JSON value is not a boolean but a string". The
// returned reference points into the value itself.
template <typename T>
const T& contentAs(const T* content, JsonValue::Kind expected, JsonValue::Kind actual) {
  if (!content) {
    throw JsonError(std::string("JSON value is not a ") + jsonKindName(expected) + " but a " +
                    jsonKindName(actual));
  }
  return *content;
}

}  // namespace

bool JsonValue::asBool() const { return contentAs(getBool(), Kind::Bool, kind()); }
const JsonNumber& JsonValue::asNumber() const {
  return contentAs(getNumber(), Kind::Number, kind());
}
const std::string& JsonValue::asString() const {
  return contentAs(getString(), Kind::String, kind());
}
const JsonArray& JsonValue::asArray() const { return contentAs(getArray(), Kind::Array, kind()); }
const JsonObject& JsonValue::asObject() const {
  return contentAs(getObject(), Kind::Object, kind());
}

const JsonValue* JsonValue::find(std::string_view name) const {
  const JsonObject* members = getObject();
  if (!members) return nullptr;
  // A linear scan in member order, so for {"a":1,"a":2} the name "a" finds 1. The pointer refers
  // into this object and does not outlive it or a change to its members.
  for (const JsonMember& member : *members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

// Compares kind and content. Members are compared as a sequence, so the same members in another
// order make unequal objects.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.data_ == b.data_; }

JsonObjectBuilder& JsonObjectBuilder::add(std::string name, JsonValue value) {
  members_.push_back(JsonMember{std::move(name), std::move(value)});
  return *this;
}

JsonObjectBuilder& JsonObjectBuilder::addString(std::string name, std::string text) {
  return add(std::move(name), JsonValue::string(std::move(text)));
}

JsonValue JsonObjectBuilder::build() {
  JsonObject members = std::move(members_);
  // A moved-from vector has no guaranteed content; clearing it makes the builder reusable for a
  // new object.
  members_.clear();
  return JsonValue::object(std::move(members));
}

// ---- Reading ----

namespace {

std::string depthMessage() {
  return "JSON nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
}

// Builds the value from the reader's events. The open arrays and objects are
// kept on a stack of their own, so nesting costs no native stack.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
 public:
  bool Null() { return put(JsonValue::null()); }
  bool Bool(bool b) { return put(JsonValue::boolean(b)); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    if (stand_ins_) {
      if (next_stand_in_ >= stand_ins_->size()) return false;
      return put(JsonValue::number(JsonNumber::fromText((*stand_ins_)[next_stand_in_++])));
    }
    return put(JsonValue::number(JsonNumber::fromText(std::string(text, length))));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return put(JsonValue::string(std::string(text, length)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    open_.back().key.assign(text, length);
    return true;
  }
  bool StartObject() { return open(JsonValue::object()); }
  bool StartArray() { return open(JsonValue::array()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // The texts of the numbers in document order, which replace whatever number
  // the reader reports.
  void takeNumbersFrom(const std::vector<std::string>* numbers) { stand_ins_ = numbers; }

  bool tooDeep() const { return too_deep_; }
  JsonValue& result() { return result_; }

 private:
  struct Open {
    JsonValue container;
    std::string key;  // The name of the member whose value comes next.
  };

  bool open(JsonValue container) {
    // With 1000 containers open, the next one is refused. Returning false stops the parser with a
    // general termination error, so too_deep_ records the real reason for readJson.
    if (open_.size() >= kJsonMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Open{std::move(container), {}});
    return true;
  }

  bool close() {
    // The finished container is taken off the stack before put, so that put sees its parent on
    // top. For [[1]], closing the inner array appends [1] to the outer one; closing the outer one
    // finds the stack empty and stores the result.
    JsonValue done = std::move(open_.back().container);
    open_.pop_back();
    return put(std::move(done));
  }

  bool put(JsonValue value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (JsonArray* elements = open_.back().container.getArray()) {
      elements->push_back(std::move(value));
    } else {
      // Only arrays and objects are ever opened, so a container that is not an array has a
      // non-null getObject().
      open_.back().container.getObject()->push_back(
          JsonMember{std::move(open_.back().key), std::move(value)});
    }
    return true;
  }

  std::vector<Open> open_;
  JsonValue result_;
  bool too_deep_ = false;
  const std::vector<std::string>* stand_ins_ = nullptr;
  size_t next_stand_in_ = 0;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text with every number outside strings turned into "0" padded with spaces
// to its length, and the numbers' texts in order. The reader computes a double
// of each number even when it reports the text, and refuses one beyond the
// double range; a stand-in keeps every offset and every syntax error where it
// was. Outside strings only numbers hold digits or '-'.
std::string withStandInNumbers(std::string_view text, std::vector<std::string>& numbers) {
  std::string out(text);
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    size_t length = jsonNumberLength(std::string_view(out).substr(i));
    if (length == 0) continue;
    numbers.push_back(out.substr(i, length));
    out[i] = '0';
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(i + 1),
              out.begin() + static_cast<std::ptrdiff_t>(i + length), ' ');
    i += length - 1;
  }
  return out;
}

}  // namespace

JsonValue readJson(std::string_view text) {
  if (text.empty() || (text[0] != '{' && text[0] != '[')) {
    throw JsonError("JSON text is not an object or an array");
  }
  // The memory stream reads exactly the given bytes; the reader stops after the
  // top-level value and the rest is checked here, since a zero byte would look
  // like the end of the text to the reader.
  size_t end = 0;
  auto parse = [&end](std::string_view bytes, ValueBuilder& builder) {
    rapidjson::MemoryStream stream(bytes.data(), bytes.size());
    rapidjson::Reader reader;
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                                rapidjson::kParseStopWhenDoneFlag |
                                rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, builder);
    end = stream.Tell();
    return parsed;
  };
  ValueBuilder builder;
  rapidjson::ParseResult parsed = parse(text, builder);
  // A number beyond the double range reads as its text, which converts to an
  // infinity: the text is read again with the numbers replaced by stand-ins.
  std::vector<std::string> numbers;
  if (parsed.Code() == rapidjson::kParseErrorNumberTooBig && !builder.tooDeep()) {
    std::string stand_in_text = withStandInNumbers(text, numbers);
    builder = ValueBuilder();
    builder.takeNumbersFrom(&numbers);
    parsed = parse(stand_in_text, builder);
  }
  if (builder.tooDeep()) throw JsonError(depthMessage());
  if (parsed.IsError()) {
    throw JsonError(std::string("Invalid JSON at offset ") + std::to_string(parsed.Offset()) +
                    ": " + rapidjson::GetParseError_En(parsed.Code()));
  }
  for (size_t i = end; i < text.size(); ++i) {
    if (!isJsonSpace(text[i])) {
      throw JsonError("Invalid JSON at offset " + std::to_string(i) +
                      ": other text after the end of the value");
    }
  }
  return std::move(builder.result());
}

// ---- Writing ----

namespace {

void writeString(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 128 up would be negative and pass the test for control
    // characters below; the cast keeps UTF-8 bytes unescaped.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 32) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// depth is the number of arrays and objects around the value; the check before
// every step down bounds the recursion.
void writeValue(std::string& out, const JsonValue& value, size_t depth) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += *value.getBool() ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += value.getNumber()->jsonText(); return;
    case JsonValue::Kind::String: writeString(out, *value.getString()); return;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
  }
  // Scalars have returned already, so only containers count. One at depth 999 is written and one
  // at depth 1000 is refused, which matches the 1000 open containers the reader allows.
  if (depth >= kJsonMaxDepth) throw JsonError(depthMessage());
  if (const JsonArray* elements = value.getArray()) {
    out.push_back('[');
    for (size_t i = 0; i < elements->size(); ++i) {
      if (i) out.push_back(',');
      writeValue(out, (*elements)[i], depth + 1);
    }
    out.push_back(']');
    return;
  }
  const JsonObject& members = *value.getObject();
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    writeString(out, members[i].name);
    out.push_back(':');
    writeValue(out, members[i].value, depth + 1);
  }
  out.push_back('}');
}

}  // namespace

std::string writeJsonValue(const JsonValue& value) {
  std::string out;
  writeValue(out, value, 0);
  return out;
}

std::string writeJson(const JsonValue& value) {
  if (value.isArray() || value.isObject()) return writeJsonValue(value);
  std::string out = "[";
  // The brackets written here are one level of nesting, hence depth 1. A number 5 becomes [5].
  writeValue(out, value, 1);
  out.push_back(']');
  return out;
}

}  // namespace brassvane
