// Reading the printed value form back. The text is parsed once, in one linear
// pass, into a small tree of generic values (numbers, texts, lists, tuples,
// Nothing/Just, fromList, times); templates then turn the tree into the wanted
// type, so a new shape needs only a new converter.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/uri.h"
#include "core/whole_number.h"

namespace brassvane {

// One parsed printed value.
struct PrintedNode {
  enum class Kind { kNumber, kText, kList, kTuple, kNothing, kJust, kFromList, kTime };
  Kind kind = Kind::kNothing;
  // kNumber: an optional "-" and the digits as written; kText: the decoded bytes.
  std::string text;
  // kList, kTuple: the elements; kJust: the one value; kFromList: the one list.
  std::vector<PrintedNode> children;
  // kTime.
  std::chrono::system_clock::time_point time;
};

// Parses exactly one printed value: white space (space, tab, line feed, carriage
// return) may stand before it and before any token inside it; after it nothing
// but at most one line feed. Nothing when the text is not such a value, or nests
// deeper than a fixed limit.
std::optional<PrintedNode> parsePrintedValue(std::string_view text);

// A URI written without quotes, alone in the text (leading white space and one
// final line feed allowed).
std::optional<Uri> readUriMaybe(std::string_view text);

// Converters from the tree, one per shape. Each gives nothing when the tree does
// not have the shape of the type.
template <typename T>
struct PrintedReader;

template <typename T>
concept PrintedReadable = requires(const PrintedNode& n) {
  { PrintedReader<T>::read(n) } -> std::same_as<std::optional<T>>;
};

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct PrintedReader<T> {
  static std::optional<T> read(const PrintedNode& n) {
    if (n.kind != PrintedNode::Kind::kNumber) return std::nullopt;
    T value{};
    const char* end = n.text.data() + n.text.size();
    auto [ptr, ec] = std::from_chars(n.text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;  // Out of range.
    return value;
  }
};

template <>
struct PrintedReader<WholeNumber> {
  static std::optional<WholeNumber> read(const PrintedNode& n) {
    if (n.kind != PrintedNode::Kind::kNumber) return std::nullopt;
    return WholeNumber::fromText(n.text);
  }
};

template <>
struct PrintedReader<std::string> {
  static std::optional<std::string> read(const PrintedNode& n) {
    if (n.kind != PrintedNode::Kind::kText) return std::nullopt;
    return n.text;
  }
};

template <>
struct PrintedReader<std::chrono::system_clock::time_point> {
  static std::optional<std::chrono::system_clock::time_point> read(const PrintedNode& n) {
    if (n.kind != PrintedNode::Kind::kTime) return std::nullopt;
    return n.time;
  }
};

template <typename T>
struct PrintedReader<std::vector<T>> {
  static std::optional<std::vector<T>> read(const PrintedNode& n) {
    if (n.kind != PrintedNode::Kind::kList) return std::nullopt;
    std::vector<T> out;
    out.reserve(n.children.size());
    for (const auto& child : n.children) {
      auto item = PrintedReader<T>::read(child);
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <typename A, typename B>
struct PrintedReader<std::pair<A, B>> {
  static std::optional<std::pair<A, B>> read(const PrintedNode& n) {
    if (n.kind != PrintedNode::Kind::kTuple || n.children.size() != 2) return std::nullopt;
    auto a = PrintedReader<A>::read(n.children[0]);
    if (!a) return std::nullopt;
    auto b = PrintedReader<B>::read(n.children[1]);
    if (!b) return std::nullopt;
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
};

template <typename... Ts>
struct PrintedReader<std::tuple<Ts...>> {
  static std::optional<std::tuple<Ts...>> read(const PrintedNode& n) {
    if (n.kind != PrintedNode::Kind::kTuple || n.children.size() != sizeof...(Ts)) {
      return std::nullopt;
    }
    return readAll(n, std::index_sequence_for<Ts...>{});
  }

 private:
  template <size_t... I>
  static std::optional<std::tuple<Ts...>> readAll(const PrintedNode& n, std::index_sequence<I...>) {
    std::tuple<std::optional<Ts>...> parts{PrintedReader<Ts>::read(n.children[I])...};
    if (!(std::get<I>(parts).has_value() && ...)) return std::nullopt;
    return std::tuple<Ts...>(std::move(*std::get<I>(parts))...);
  }
};

template <typename T>
struct PrintedReader<std::optional<T>> {
  static std::optional<std::optional<T>> read(const PrintedNode& n) {
    std::optional<std::optional<T>> out;
    if (n.kind == PrintedNode::Kind::kNothing) {
      out.emplace();
    } else if (n.kind == PrintedNode::Kind::kJust) {
      if (auto inner = PrintedReader<T>::read(n.children[0])) out.emplace(std::move(inner));
    }
    return out;
  }
};

// A map reads from "fromList" and a list of pairs in any order; a later pair
// replaces an earlier one with the same key.
template <typename K, typename V>
struct PrintedReader<std::map<K, V>> {
  static std::optional<std::map<K, V>> read(const PrintedNode& n) {
    if (n.kind != PrintedNode::Kind::kFromList) return std::nullopt;
    auto pairs = PrintedReader<std::vector<std::pair<K, V>>>::read(n.children[0]);
    if (!pairs) return std::nullopt;
    std::map<K, V> out;
    for (auto& [k, v] : *pairs) out.insert_or_assign(std::move(k), std::move(v));
    return out;
  }
};

// The value when the text holds exactly one printed value of type T (white space
// before it allowed) followed by nothing or a single line feed; otherwise nothing.
// Never fails.
template <typename T>
std::optional<T> readValueMaybe(std::string_view text) {
  if constexpr (std::is_same_v<T, Uri>) {
    return readUriMaybe(text);
  } else {
    static_assert(PrintedReadable<T>, "no printed-form reader for this type");
    auto node = parsePrintedValue(text);
    if (!node) return std::nullopt;
    return PrintedReader<T>::read(*node);
  }
}

// A whole number read as readValueMaybe does; when it does not read, a
// std::runtime_error "read_e error: for type Maybe Int: (" + the printed text +
// ",Nothing)".
long long read_e(std::string_view text);

}  // namespace brassvane
