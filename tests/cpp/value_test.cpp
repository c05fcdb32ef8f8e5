/*
 * Checks how each kind of Value prints and reads back, what from_text refuses and with which
 * messages, truthiness and equality, and which C++ types may become a Value. The round-trip test
 * ties to_string and from_text together: every printed value must read back identical, which is
 * stricter than == since NaN and -0 compare unlike themselves. It ends with the library version
 * and the exact text of each error factory.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <limits>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "vesk/error.h"
#include "vesk/value.h"
#include "vesk/version.h"

using namespace vesk;

namespace {

// NaN never equals itself, so tests that use these check with identical() or std::isnan rather
// than ==.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Numbers print with the fewest digits that read back as the same double, and never in exponent
// form: 1e21 prints as a 1 and 21 zeros, and 0.1 + 0.2 needs 17 significant digits.
TEST(ValueText, NumbersUseShortestDigitsInPositionalNotation) {
    const struct { double n; const char* text; } cases[] = {
        {3, "3"}, {3.5, "3.5"}, {-0.0, "-0"}, {0, "0"}, {100, "100"}, {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"}, {1e-7, "0.0000001"}, {-2.5, "-2.5"},
        {1e21, "1000000000000000000000"}, {1e23, "100000000000000000000000"},
        {kNaN, "NaN"}, {kInf, "inf"}, {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(Value(c.n).to_string(), c.text) << c.text;
    // The shortest digits of 1e300 are just "1", so positional form pads it with 300 zeros rather
    // than writing out the double's exact binary value.
    EXPECT_EQ(Value(1e300).to_string(), "1" + std::string(300, '0'));
    // 5e-324 is the smallest positive subnormal; its shortest digit "5" lands 324 places after the
    // point, leaving 323 zeros between.
    EXPECT_EQ(Value(5e-324).to_string(), "0." + std::string(323, '0') + "5");
}

TEST(ValueText, OtherKinds) {
    // Inner quotes are not escaped: a"b prints as "a"b", and the round-trip test below reads such
    // text back identically.
    EXPECT_EQ(Value("a\"b").to_string(), "\"a\"b\"");
    EXPECT_EQ(Value("").to_string(), "\"\"");
    EXPECT_EQ(Value(true).to_string(), "true");
    EXPECT_EQ(Value(false).to_string(), "false");
    EXPECT_EQ(Value::nil().to_string(), "nil");
}

// Leading zeros and a bare trailing point are accepted, and out-of-range exponents succeed, 1e400
// giving inf and 1e-400 giving 0, instead of failing.
TEST(ValueFromText, Reads) {
    const struct { const char* text; Value expected; } cases[] = {
        {"42", 42.0}, {"1e3", 1000.0}, {"1.", 1.0}, {"007", 7.0}, {"2.5E-1", 0.25},
        {"-5", -5.0}, {"1e400", kInf}, {"1e-400", 0.0}, {"true", true}, {"false", false},
        {"nil", Value::nil()}, {"\"a b\"", Value("a b")}, {"\"\"", Value("")}, {"inf", kInf},
        {"-inf", -kInf}, {"0.30000000000000004", 0.1 + 0.2},
    };
    for (const auto& c : cases) {
        auto v = Value::from_text(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_TRUE(v->identical(c.expected)) << c.text << " gave " << v->to_string();
    }
    // The sign of -0 is checked through signbit because == treats 0 and -0 as equal.
    auto nz = Value::from_text("-0");
    ASSERT_TRUE(nz);
    EXPECT_TRUE(std::signbit(nz->number()));
    auto nan = Value::from_text("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->number()));
}

TEST(ValueFromText, Failures) {
    const struct { const char* text; const char* message; } cases[] = {
        {"1x", "[line 0] Invalid word, expected number"},
        {"12abc", "[line 0] Invalid word, expected number"},
        {"1.2.3", "[line 0] Invalid word, expected number"},
        {"0x10", "[line 0] Invalid word, expected number"},
        {"1e", "[line 0] Invalid word, expected number"},
        {"yes", "[line 0] Unrecognized value: 'yes'"},
        {".5", "[line 0] Unrecognized value: '.5'"},
        {"True", "[line 0] Unrecognized value: 'True'"},
        {"NIL", "[line 0] Unrecognized value: 'NIL'"},
        {"-", "[line 0] Unrecognized value: '-'"},
        {"\"open", "[line 0] Unterminated string"},
        {"\"", "[line 0] Unterminated string"},
    };
    for (const auto& c : cases) {
        auto v = Value::from_text(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error().kind(), ErrorKind::IRParse);
        EXPECT_EQ(v.error().to_string(), c.message);
    }
    auto empty = Value::from_text("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), ErrorKind::IRParse);
    EXPECT_EQ(empty.error().line(), 0u);
}

// Each sample is one that == could not confirm, or that tests quoting and the empty string, so
// identical() decides.
TEST(ValueFromText, EveryPrintedValueReadsBackIdentically) {
    for (const Value& v : {Value(-0.0), Value(kNaN), Value(-kInf), Value(0.1 + 0.2), Value(1e300),
                           Value(-123.456), Value(5e-324), Value("a \"q\" b"), Value(""), Value(true),
                           Value::nil()}) {
        auto back = Value::from_text(v.to_string());
        ASSERT_TRUE(back) << v.to_string();
        EXPECT_TRUE(back->identical(v)) << v.to_string();
    }
}

// Zero of either sign, the empty string, nil and false are falsy; NaN and a string of one space
// are truthy.
TEST(ValueSemantics, Truthiness) {
    EXPECT_FALSE(Value(0.0).truthy());
    EXPECT_FALSE(Value(-0.0).truthy());
    EXPECT_TRUE(Value(1.0).truthy());
    EXPECT_TRUE(Value(kNaN).truthy());
    EXPECT_FALSE(Value("").truthy());
    EXPECT_TRUE(Value(" ").truthy());
    EXPECT_FALSE(Value::nil().truthy());
    EXPECT_FALSE(Value(false).truthy());
    EXPECT_TRUE(Value(true).truthy());
}

// Numbers compare as IEEE doubles, and values of different kinds are never equal, so "1" and true
// both differ from 1.
TEST(ValueSemantics, Equality) {
    EXPECT_EQ(Value(0.0), Value(-0.0));
    EXPECT_NE(Value(kNaN), Value(kNaN));
    EXPECT_EQ(Value::nil(), Value::nil());
    EXPECT_NE(Value("1"), Value(1.0));
    EXPECT_NE(Value(true), Value(1.0));
    EXPECT_EQ(Value("ab"), Value("ab"));
    // Copies own their text.
    Value a("text");
    Value b = a;
    // Reassigning a to a number after copying it would show up in b if the two shared one text
    // buffer.
    a = Value(1.0);
    EXPECT_EQ(b, Value("text"));
}

// What converts to a Value is decided at compile time: the faults were an int that could not
// choose between double and bool, and a pointer that quietly became true.
static_assert(std::is_convertible_v<int, Value> && std::is_convertible_v<std::size_t, Value> &&
              std::is_convertible_v<float, Value> && std::is_convertible_v<long double, Value> &&
              std::is_convertible_v<std::int8_t, Value>);
static_assert(std::is_convertible_v<const char*, Value> && std::is_convertible_v<char*, Value> &&
              std::is_convertible_v<std::string_view, Value>);
static_assert(!std::is_constructible_v<Value, const int*> && !std::is_constructible_v<Value, void*> &&
              !std::is_constructible_v<Value, const Value*> && !std::is_constructible_v<Value, std::nullptr_t>);
// A lone character is refused outright, so it can become neither a number nor a one-letter string.
static_assert(!std::is_constructible_v<Value, char> && !std::is_constructible_v<Value, char32_t>);

TEST(ValueConstruction, EachCppTypeGivesItsOwnKind) {
    const int count = 3;
    // An int converts implicitly even in a return statement, which is what the convertibility
    // asserts above require.
    const auto from_int = [&]() -> Value { return count; };
    EXPECT_EQ(from_int(), Value(3.0));
    Value v = 1;
    EXPECT_EQ(v.as_number(), 1.0);
    // 2^53 = 9007199254740992 is still exactly representable as a double, so this 64-bit integer
    // converts without rounding.
    EXPECT_EQ(Value(std::uint64_t{1} << 53).as_number(), 9007199254740992.0);
    EXPECT_EQ(Value(-2.5f).as_number(), -2.5);
    EXPECT_EQ(Value(std::uint8_t{200}).as_number(), 200.0);
    EXPECT_EQ(Value(true).as_bool(), true);
    char buffer[] = "abc";
    EXPECT_EQ(Value(buffer).as_string(), "abc");
    EXPECT_EQ(Value(std::string_view("xy")).as_string(), "xy");
}

TEST(ValueConstruction, CheckedAccessorsRefuseOtherKinds) {
    const Value values[] = {Value(1.0), Value("1"), Value(true), Value::nil()};
    // For each sample, an accessor yields a value exactly when the matching is_ test holds; for
    // nil all three are empty.
    for (const Value& v : values) {
        SCOPED_TRACE(v.to_string());
        EXPECT_EQ(v.as_number().has_value(), v.is_number());
        EXPECT_EQ(v.as_string().has_value(), v.is_string());
        EXPECT_EQ(v.as_bool().has_value(), v.is_bool());
    }
    EXPECT_EQ(Value(false).as_bool(), false);  // present, and false
    // An empty string is still present, so the optional holds "" rather than nothing.
    EXPECT_EQ(Value("").as_string(), "");
}

TEST(Version, MacrosAndLibraryAgree) {
    // The runtime version text must be the three macros joined as major.minor.patch.
    EXPECT_EQ(vesk::version(), std::to_string(VESK_VERSION_MAJOR) + "." + std::to_string(VESK_VERSION_MINOR) + "." +
                                   std::to_string(VESK_VERSION_PATCH));
}

TEST(ErrorText, EveryKind) {
    OwnedToken tok{TokenType::Word, 7, "x", std::nullopt};
    // Lexer, parser, compiler and IR-text errors prefix "[line N]", end of input prefixes "[end]",
    // errors tied to an instruction prefix "[address N]", and the rest are the bare message.
    const struct { Error e; const char* text; } cases[] = {
        {errors::lex(3, "Unterminated string"), "[line 3] Unterminated string"},
        {errors::end_of_stream("Expect expression"), "[end] Expect expression"},
        {errors::parse(tok, "Expect ';'"), "[line 7] Expect ';'"},
        {errors::compile(0, "bad"), "[line 0] bad"},
        {errors::duplicate_callable("go"), "A callable named 'go' is already registered"},
        {errors::duplicate_property("p"), "A property named 'p' is already registered"},
        {errors::unknown_callable("go"), "No callable named 'go' was registered"},
        {errors::unknown_property("p"), "No property named 'p' was registered"},
        {errors::undeclared_property("p"), "The 'p' property was not declared with a 'use' statement"},
        {errors::unsettable_property(4, "p"), "[address 4] 'p' is not a settable property"},
        {errors::unregistered_property(4, "p"), "[address 4] 'p' is not a registered property"},
        {errors::unregistered_callable(2, "go"), "[address 2] 'go' is not a registered callable"},
        {errors::invalid_call(9), "[address 9] Only built-in callables can be called in parallel"},
        {Error::invalid_callable("int"), "int is not a valid Callable"},
        {errors::stack_underflow(0), "[address 0] Stack underflow"},
        {errors::index_out_of_bounds(5), "[address 5] Attempt to index outside of the stack"},
        {Error::type("Both operands must be numbers"), "Both operands must be numbers"},
        {errors::compiler_active(), "Cannot modify compiler state while it's running"},
        {errors::interpreter_active(), "Cannot modify interpreter state while it's running"},
        {errors::threading_error(),
         "Something went wrong while accessing from multiple threads. Consider not doing that."},
        {Error::call("wrong arity"), "wrong arity"},
        {errors::ir_parse(12, "Invalid op: 'x'"), "[line 12] Invalid op: 'x'"},
        {Error::foreign("ValueError('no')"), "ValueError('no')"},
        {errors::interpreter_active("strands() is not available during a pass"),
         "strands() is not available during a pass"},
        {errors::saved_state("Saved state is truncated"), "Saved state is truncated"},
        {errors::encoding("surrogates not allowed"), "surrogates not allowed"},
        {errors::no_program(), "No program to convert"},
        {errors::ir_write(6), "[address 6] The instruction cannot be written as IR text without changing the program"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
    // Pinning these two numbers makes any kind inserted before them fail here.
    EXPECT_EQ(static_cast<int>(ErrorKind::Foreign), 22);
    EXPECT_EQ(static_cast<int>(ErrorKind::IRWrite), 30);  // new kinds only ever go at the end
    // ir_write keeps its address for instruction(), and token() recovers the token a parse error
    // was made from, here the lexeme "x" of tok.
    EXPECT_EQ(errors::ir_write(6).instruction(), 6u);
    EXPECT_EQ(errors::token(errors::parse(tok, "m"))->lexeme, "x");
}

}  // namespace
