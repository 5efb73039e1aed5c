// A kind written to files or the wire as one of a few words: an enum whose
// words are spelt in one table, the only place that knows them. A word the
// table lacks (a file from a newer version, a service's own word) reads as
// the enum's kOther and keeps its text, so it is written back exactly as
// it came.
//
//   enum class Shape { kNone, kOther, kRound, kSquare };
//   template <>
//   struct platform::KindSpellings<Shape> {
//     static constexpr std::pair<Shape, std::string_view> kWords[] = {
//         {Shape::kRound, "round"}, {Shape::kSquare, "square"}};
//   };
//   platform::Kind<Shape> k = platform::Kind<Shape>::Parse("round");
//   if (k == Shape::kRound) ...;  // k.Text() is "round"
//
// Every kind's enum has kNone (the empty word, and the value a default
// Kind holds) and kOther; the table names the rest.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace nimbo::platform {

// Specialised for each kind with `kWords`, an array of {value, word}.
template <typename E>
struct KindSpellings;

template <typename E>
class Kind {
 public:
  Kind() = default;
  Kind(E value) : value_(value) {}  // NOLINT: implicit on purpose, a kind is its value

  // The value `text` spells, or kOther keeping `text`.
  static Kind Parse(std::string_view text) {
    if (text.empty()) return Kind();
    for (const auto& [value, word] : KindSpellings<E>::kWords) {
      if (word == text) return Kind(value);
    }
    Kind k(E::kOther);
    k.other_ = text;
    return k;
  }
  // The word of a value in the table, "" for kNone (and for a kOther made
  // from its value alone).
  static constexpr std::string_view Spelling(E value) {
    for (const auto& [v, word] : KindSpellings<E>::kWords) {
      if (v == value) return word;
    }
    return {};
  }

  E value() const { return value_; }
  // The word as written: the table's, or the text read for kOther.
  std::string_view Text() const { return value_ == E::kOther ? other_ : Spelling(value_); }
  bool empty() const { return Text().empty(); }

  friend bool operator==(const Kind&, const Kind&) = default;
  friend bool operator==(const Kind& k, E value) { return k.value_ == value; }

 private:
  E value_{};
  std::string other_{};  // kOther's text
};

// For test failures: the word as written.
template <typename E>
void PrintTo(const Kind<E>& k, std::ostream* os) {
  *os << '"' << k.Text() << '"';
}

}  // namespace nimbo::platform
