#pragma once
// Helpers for errors that hold their cases in a std::variant member named `value`: the check that
// a type is one of the cases, a visitor built from lambdas, and the is<V>() / get<V>() accessors
// every such error offers.

#include <type_traits>
#include <variant>

namespace morvik {

namespace detail {
template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};
}  // namespace detail

// T is one of the variant's alternatives (so an error converts from each of its variants).
template <class T, class Variant>
concept AlternativeOf = detail::IsAlternative<std::remove_cvref_t<T>, Variant>::value;

// A visitor made of lambdas, one per case: `std::visit(Overloaded{[](const A&) {...}, ...}, v)`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Base of an error `E` whose cases are the alternatives of its member `value`:
// `struct E : VariantAccess<E> { std::variant<...> value; ... };`.
template <class E>
struct VariantAccess {
  // The error holds case V.
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(self().value);
  }
  // Case V's payload, or null when the error holds another case.
  template <class V>
  const V* get() const {
    return std::get_if<V>(&self().value);
  }

  friend bool operator==(const VariantAccess&, const VariantAccess&) = default;

 private:
  const E& self() const { return static_cast<const E&>(*this); }
};

}  // namespace morvik
