// The one run-time value of the language: a number (64-bit float), a string, a boolean or nil.
//
// Hand-rolled tagged union rather than std::variant so that copying, moving and destroying a
// number, boolean or nil is a plain 16-byte copy with one predictable branch: the interpreter's
// stack moves values on every instruction, and only strings own memory. A string's text lives
// behind an owning pointer, which keeps every value 16 bytes (a power of two, so stack depths
// are a shift away from pointer differences).
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vesk/error.h"

namespace vesk {

class Value {
    template <class T>
    static constexpr bool is_character =
        std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
        std::same_as<T, char32_t>;

public:
    enum class Kind : std::uint8_t { Number, String, Bool, Nil };

    // One constructor per kind of C++ value, each an exact match for its own types, so that
    // `Value v = 1;` or `return count;` from an int is a number rather than an ambiguity between
    // double and bool. Every arithmetic type is a number except bool; a character is neither (is
    // 'a' the number 97 or the text "a"? say which), but int8_t and uint8_t are numbers. No pointer but a C string converts: a
    // pointer used to decay to bool silently.
    Value() noexcept : kind_(Kind::Nil), num_(0) {}
    template <class T>
        requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !is_character<T>)
    Value(T n) noexcept : kind_(Kind::Number), num_(static_cast<double>(n)) {}
    // A template, so that nothing (a pointer, an int) reaches it through a conversion.
    template <std::same_as<bool> B>
    Value(B b) noexcept : kind_(Kind::Bool), bool_(b) {}
    Value(std::string s) : kind_(Kind::String), str_(new std::string(std::move(s))) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    template <class C>
        requires is_character<C>
    Value(C) = delete;
    template <class T>
        requires(!std::same_as<std::remove_cv_t<T>, char>)
    Value(T*) = delete;
    Value(std::nullptr_t) = delete;  // nil is Value() or Value::nil()
    static Value nil() noexcept { return Value(); }

    Value(const Value& o) noexcept(false) : kind_(o.kind_), num_(o.num_) {  // num_ carries any payload's bits
        if (kind_ == Kind::String) [[unlikely]] str_ = clone(o.str_);
    }
    Value(Value&& o) noexcept : kind_(o.kind_), num_(o.num_) {
        o.kind_ = Kind::Nil;  // the text, if any, now belongs to this value
    }
    Value& operator=(const Value& o) {
        if (this != &o) { this->~Value(); new (this) Value(o); }
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) { this->~Value(); new (this) Value(std::move(o)); }
        return *this;
    }
    ~Value() {
        if (kind_ == Kind::String) [[unlikely]] release(str_);
    }

    Kind kind() const noexcept { return kind_; }
    bool is_number() const noexcept { return kind_ == Kind::Number; }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    bool is_nil() const noexcept { return kind_ == Kind::Nil; }

    // Checked accessors: the payload when the value is of that kind, else nothing.
    std::optional<double> as_number() const noexcept {
        return kind_ == Kind::Number ? std::optional<double>(num_) : std::nullopt;
    }
    // The text stays the value's: the view lives as long as the value does, unchanged.
    std::optional<std::string_view> as_string() const noexcept {
        return kind_ == Kind::String ? std::optional<std::string_view>(*str_) : std::nullopt;
    }
    std::optional<bool> as_bool() const noexcept {
        return kind_ == Kind::Bool ? std::optional<bool>(bool_) : std::nullopt;
    }

    // Unchecked accessors, for code that has just looked at kind(): valid only for the
    // matching kind (a string's text read as a number is garbage; a number read as a string
    // crashes). Use the as_*() accessors above when the kind is not known.
    double number() const noexcept { return num_; }
    const std::string& string() const noexcept { return *str_; }
    bool boolean() const noexcept { return bool_; }

    // In-place updates for the interpreter's hot paths.
    double& number_ref() noexcept { return num_; }          // only for numbers
    std::string& string_ref() noexcept { return *str_; }    // only for strings
    void set_bool(bool b) noexcept {
        if (kind_ == Kind::String) [[unlikely]] release(str_);
        kind_ = Kind::Bool;
        bool_ = b;
    }

    bool truthy() const noexcept {
        switch (kind_) {
            case Kind::Number: return num_ != 0;  // NaN != 0, so NaN is true
            case Kind::String: return !str_->empty();
            case Kind::Bool: return bool_;
            case Kind::Nil: return false;
        }
        return false;
    }

    // Same kind and equal payload; numbers compare under IEEE rules (NaN equals nothing).
    friend bool operator==(const Value& a, const Value& b) noexcept {
        if (a.kind_ != b.kind_) return false;
        switch (a.kind_) {
            case Kind::Number: return a.num_ == b.num_;
            case Kind::String: return *a.str_ == *b.str_;
            case Kind::Bool: return a.bool_ == b.bool_;
            case Kind::Nil: return true;
        }
        return false;
    }

    // Text form: numbers in shortest round-trip digits, positional notation; strings between
    // double quotes with nothing escaped.
    std::string to_string() const;

    // Reads the literal syntax of values in IR text: a quoted string, a (possibly negative)
    // decimal number, inf, -inf, NaN, true, false or nil. Failures are IRParse errors on line 0.
    static Result<Value> from_text(std::string_view text);

    // Identity of representation, used where "the same value" must include NaN and -0
    // (round trips of programs): NaN is identical to NaN, 0 is not identical to -0.
    bool identical(const Value& o) const noexcept;

private:
    // Out of line so that the scalar paths of copying and destroying stay small enough to inline.
    static std::string* clone(const std::string* s);
    static void release(std::string* s) noexcept;

    Kind kind_;
    union {
        double num_;
        bool bool_;
        std::string* str_;
    };
};

static_assert(sizeof(Value) == 16, "values are copied on every instruction: keep them small");

// Shortest round-trip digits of a number, written without exponent.
std::string number_to_string(double n);

}  // namespace vesk
