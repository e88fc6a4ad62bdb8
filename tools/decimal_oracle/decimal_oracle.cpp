// Reads one decimal operation per line on stdin and writes its result on stdout, one line each;
// the driver of base/decimal_check.py, which compares these results with Python's decimal module.
//
//   add|sub|mul|div|cmp|floor A B   A and B in plain notation
//   trunc A N | norm A | text A
//   parse HEX | plain HEX           the text to read, hex-encoded (any bytes)
//
// Results: a decimal at its stored scale (to_string), "overflow", "divide_by_zero", -1/0/1 for
// cmp, "none" for a refused text, "<stored> <decimal_text>" for a parsed one.

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "base/decimal.h"

namespace {

using morvik::Decimal;
using morvik::DecimalError;

std::string result_text(const std::expected<Decimal, DecimalError>& r) {
  if (r) return r->to_string();
  return r.error() == DecimalError::Overflow ? "overflow" : "divide_by_zero";
}

std::optional<std::string> unhex(const std::string& hex) {
  if (hex == "-") return std::string();  // the empty text
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string op, a, b;
  in >> op >> a >> b;
  if (op == "parse" || op == "plain") {
    auto text = unhex(a);
    if (!text) return "bad_input";
    auto d = op == "parse" ? morvik::parse_decimal(*text) : Decimal::parse_plain(*text);
    if (!d) return "none";
    return d->to_string() + " " + morvik::decimal_text(*d);
  }
  auto x = Decimal::parse_plain(a);
  if (!x) return "bad_input";
  if (op == "norm") return x->normalized().to_string();
  if (op == "text") return morvik::decimal_text(*x);
  if (op == "trunc") return x->trunc_to_scale(static_cast<uint32_t>(std::stoul(b))).to_string();
  auto y = Decimal::parse_plain(b);
  if (!y) return "bad_input";
  if (op == "add") return result_text(x->add(*y));
  if (op == "sub") return result_text(x->sub(*y));
  if (op == "mul") return result_text(x->mul(*y));
  if (op == "div") return result_text(x->div(*y));
  if (op == "floor") return x->floor_to_step(*y).to_string();
  if (op == "cmp") {
    auto c = *x <=> *y;
    return c < 0 ? "-1" : (c > 0 ? "1" : "0");
  }
  return "bad_input";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line, out;
  while (std::getline(std::cin, line)) {
    out += run(line);
    out += '\n';
  }
  std::cout << out;
  return 0;
}
