#pragma once
// How many values of an enumeration that documents store have a name. A
// stored byte outside 0 .. count - 1 is refused as unknown by admission, and
// every table of texts for the enumeration holds exactly count entries.
//
// Each such enumeration states its count once, beside its definition:
//   template <> struct NamedValues<SlewMode> : Counted<SlewMode, 2> {};
// and the count is checked against the enumerators themselves: 0 .. count - 1
// must each be an enumerator and count must not be one, so an enumerator
// added without raising the count (or a count raised without one) fails to
// compile here rather than being refused in every document.
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvina::synth {

namespace named_values_detail {

// Whether V is one of its enumeration's enumerators: GCC and Clang spell a
// named value by its name in the signature and any other as a cast of its
// number, "(E)3".
template <auto V>
constexpr bool is_enumerator() noexcept {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::size_t at = signature.find("V = ");
  static_assert(at != std::string_view::npos, "the compiler spells template arguments as GCC and Clang do");
  return signature[at + 4] != '(';
}

template <class E, unsigned... I>
constexpr bool all_enumerators(std::integer_sequence<unsigned, I...>) noexcept {
  return (is_enumerator<static_cast<E>(I)>() && ...);
}

}  // namespace named_values_detail

template <class E, unsigned N>
struct Counted {
  static_assert(std::is_enum_v<E>);
  static_assert(N > 0 && named_values_detail::all_enumerators<E>(std::make_integer_sequence<unsigned, N>{}),
                "every value below the count is an enumerator");
  static_assert(!named_values_detail::is_enumerator<static_cast<E>(N)>(),
                "the count is one past the last enumerator: raise it with each enumerator added");
  static constexpr unsigned count = N;
};

// Undefined for enumerations that documents do not store.
template <class E>
struct NamedValues;

template <class E>
inline constexpr unsigned kNamedValues = NamedValues<E>::count;

// The text of `value` in a table of one text per named value (empty for a
// value without a name). Any thread; no alloc.
template <class E, std::size_t N>
constexpr std::string_view named_text(const std::string_view (&texts)[N], E value) noexcept {
  static_assert(N == kNamedValues<E>, "one text per named value");
  const auto i = static_cast<std::size_t>(value);
  return i < N ? texts[i] : std::string_view{};
}

}  // namespace corvina::synth
