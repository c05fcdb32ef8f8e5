/*
 * Converts values to and from text: number_to_string writes a double positionally from its
 * shortest round-trip digits, to_string adds quotes around strings and names booleans and nil, and
 * from_text reads those forms back, checking a number's syntax before from_chars converts it.
 * identical is stricter than equality for numbers: NaN matches NaN, and zeros of opposite sign
 * differ.
 */
#include "common/errors.h"
#include "vesk/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace vesk {

std::string number_to_string(double n) {
    if (std::isnan(n)) return "NaN";
    if (std::isinf(n)) return n < 0 ? "-inf" : "inf";
    // Scientific form gives the shortest digit string that round-trips plus its exponent;
    // fixed form would print the exact binary value's digits for large numbers instead.
    char buf[64];
    // For 1234.5 this gives "1.2345e+03": digits "12345", exponent 3, so point 4 and the output is
    // "1234.5".
    auto res = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    const std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // The '+' of a positive exponent is skipped, as from_chars takes no leading plus sign.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // The value is 0.d1d2d3... * 10^(exponent + 1).
    const long point = static_cast<long>(exponent) + 1;
    const long count = static_cast<long>(digits.size());
    // 0.001 is "1e-03": point is -2, giving "0." then two zeros then "1".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

std::string* Value::clone(const std::string* s) { return new std::string(*s); }
void Value::release(std::string* s) noexcept { delete s; }

std::string Value::to_string() const {
    switch (kind_) {
        case Kind::Number: return number_to_string(num_);
        case Kind::String: return "\"" + *str_ + "\"";
        case Kind::Bool: return bool_ ? "true" : "false";
        case Kind::Nil: return "nil";
    }
    return {};
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// digits [ "." digits* ] [ ("e"|"E") ["+"|"-"] digits ] — the whole text, nothing else.
bool is_decimal_syntax(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
        const auto from = i;
        while (i < t.size() && is_ascii_digit(t[i])) ++i;
        return i > from;
    };
    // A leading digit is required, so ".5" fails while "5." and "5.e3" pass, the digits after the
    // point being optional.
    if (!digits()) return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        digits();
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        // An exponent marker needs at least one digit after it: "1e" and "1e+" fail.
        if (!digits()) return false;
    }
    return i == t.size();
}

// Correctly rounded; overflow gives infinity and underflow zero, without error.
double read_decimal(std::string_view t) {
    double d = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched on range errors: decide by the exponent's sign.
        const auto e = t.find_first_of("eE");
        // "1e999" becomes infinity and "1e-999" becomes zero.
        const bool tiny = e != std::string_view::npos && t.substr(e + 1).starts_with('-');
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return d;
}

Error unrecognized(std::string_view text) {
    return errors::ir_parse(0, "Unrecognized value: '" + std::string(text) + "'");
}

}  // namespace

Result<Value> Value::from_text(std::string_view text) {
    if (text.empty()) return fail(errors::ir_parse(0, "Expected a value, found nothing"));
    if (text.front() == '"') {
        // A lone quote is one character long and counts as unterminated; two quotes give the empty
        // string.
        if (text.size() < 2 || text.back() != '"') return fail(errors::ir_parse(0, "Unterminated string"));
        return Value(text.substr(1, text.size() - 2));
    }
    // The sign is stripped here, so is_decimal_syntax never sees it; "-inf" has no digit after the
    // minus and is matched as a word below, while "--5" ends as unrecognized.
    const bool negative = text.front() == '-';
    const std::string_view body = negative ? text.substr(1) : text;
    if (!body.empty() && is_ascii_digit(body.front())) {
        if (!is_decimal_syntax(body)) return fail(errors::ir_parse(0, "Invalid word, expected number"));
        const double d = read_decimal(body);
        return Value(negative ? -d : d);
    }
    if (text == "true") return Value(true);
    if (text == "false") return Value(false);
    if (text == "nil") return Value();
    if (text == "inf") return Value(std::numeric_limits<double>::infinity());
    if (text == "-inf") return Value(-std::numeric_limits<double>::infinity());
    if (text == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
    return fail(unrecognized(text));
}

bool Value::identical(const Value& o) const noexcept {
    if (kind_ != o.kind_) return false;
    if (kind_ == Kind::Number) {
        // Unlike ==, two NaNs count as identical, and a NaN never matches a non-NaN.
        if (std::isnan(num_) || std::isnan(o.num_)) return std::isnan(num_) && std::isnan(o.num_);
        // 0.0 and -0.0 compare equal but differ in their sign bit, so they are not identical.
        return num_ == o.num_ && std::signbit(num_) == std::signbit(o.num_);
    }
    return *this == o;
}

}  // namespace vesk
