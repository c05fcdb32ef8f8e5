/*
 * Tests the Lexer that turns script source into tokens. Each token is a view into the source with
 * a kind, an optional literal (identifier name, string text or number) and a span of lines and
 * code-point columns; errors collect on the lexer. show, lex_all and everything render tokens and
 * errors as text, so each case compares one string. Beyond the fixed tables, random sources check
 * that the byte-level road matches Lexer::clusters_only. CR LF sources must give the same
 * positions as LF ones, and a sweep over code points compares unjoined_cluster_end with ICU's
 * character break iterator.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "frontend/lexer.h"
#include "vesk/error.h"

namespace vesk {
namespace {

const char* kind_name(TokenType ty) {
    // The kind's integer value indexes this array, so the names must follow TokenType's enumerator
    // order; a kind added without its name here would print wrongly or read past the array.
    static const char* const names[] = {
        "LeftBrace", "RightBrace", "Bar", "LeftParen", "RightParen", "Minus", "Plus", "Slash",
        "Star", "Percent", "Caret", "MinusEqual", "PlusEqual", "SlashEqual", "StarEqual",
        "PercentEqual", "CaretEqual", "Semicolon", "BangEqual", "Equal", "EqualEqual", "Greater",
        "GreaterEqual", "Less", "LessEqual", "Word", "Ident", "Str", "Num", "Comment", "And", "Or",
        "Not", "Xor", "Group", "Parallel", "Race", "Sequence", "Deadline", "False", "True", "Nil",
        "While", "Until", "Break", "If", "Else", "Unless", "Yield", "Return", "Use",
    };
    return names[static_cast<int>(ty)];
}

std::string number_text(double d) {
    char buf[64];
    // With no format argument, to_chars writes the shortest text that reads back to the same
    // double: 1.5 gives "1.5" and -0.0 gives "-0". 64 bytes is more than that text ever needs.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, end);
}

// One token compactly: its kind, then in brackets the word's text or the literal's payload.
std::string show(const Token& t) {
    std::string out = kind_name(t.ty);
    // Words have their text shown from the lexeme. Tokens with no literal, such as keywords and
    // punctuation, show their kind alone, and "?" flags a literal of any other alternative.
    if (t.ty == TokenType::Word) return out + "[" + std::string(t.lexeme) + "]";
    if (!t.literal) return out;
    if (auto* id = std::get_if<IdentLit>(&*t.literal)) return out + "[" + std::string(id->name) + "]";
    if (auto* s = std::get_if<StringLit>(&*t.literal)) return out + "[" + std::string(s->text) + "]";
    if (auto* d = std::get_if<double>(&*t.literal)) return out + "[" + number_text(*d) + "]";
    return out + "[?]";
}

std::string lex_all(std::string_view src, std::vector<std::string>* errors = nullptr) {
    Lexer lexer(src);
    std::string out;
    while (auto t = lexer.next()) {
        if (!out.empty()) out += ' ';
        out += show(*t);
    }
    // One extra next after the end must still give nothing, so an ended stream cannot yield more
    // tokens.
    EXPECT_FALSE(lexer.next().has_value()) << "the stream must stay ended";
    // With no errors vector, any reported error fails the test; otherwise errors are collected as
    // text for the caller to compare.
    if (errors) {
        for (const auto& e : lexer.errors()) errors->push_back(e.to_string());
    } else {
        EXPECT_TRUE(lexer.errors().empty()) << src;
    }
    return out;
}

struct Case {
    const char* name;
    std::string src;
    std::string tokens;
};

TEST(Lexer, TokenStreams) {
    // Worked splits: "3rd" gives Num[3] then Word[rd]; "5." is a number while ".5" is a word; a
    // minus directly before a digit joins the number, so "$a-1" gives Num[-1]; a lone "$" is an
    // identifier with an empty name; a trailing minus yields no token and no error.
    const Case cases[] = {
        {"empty", "", ""},
        {"only blanks and comments", "  \t\n# a comment ( \" '\n   # another", ""},
        {"punctuation", "( ) | { } ; + * / % ^ = < >",
         "LeftParen RightParen Bar LeftBrace RightBrace Semicolon Plus Star Slash Percent Caret "
         "Equal Less Greater"},
        {"operators with =", "-= += *= /= %= ^= != == <= >=",
         "MinusEqual PlusEqual StarEqual SlashEqual PercentEqual CaretEqual BangEqual EqualEqual "
         "LessEqual GreaterEqual"},
        {"no blanks needed", "$x+=1;a;3rd", "Ident[x] PlusEqual Num[1] Semicolon Word[a] Semicolon Num[3] Word[rd]"},
        {"number with a point", "5. .5 1.2.3", "Num[5] Word[.5] Num[1.2] Word[.3]"},
        {"negative literal", "-5 - 5 -x", "Num[-5] Minus Num[5] Minus Word[x]"},
        {"minus joins a digit", "$a-1 $a - 1", "Ident[a] Num[-1] Ident[a] Minus Num[1]"},
        {"no exponent form", "1e5", "Num[1] Word[e5]"},
        {"trailing minus yields nothing", "go -", "Word[go]"},
        {"bang", "! !go a!b !=", "Word[!] Word[!go] Word[a] Word[!b] BangEqual"},
        {"strings with the other quote", "\"it's\" 'say \"hi\"' ''", "Str[it's] Str[say \"hi\"] Str[]"},
        {"string spans lines", "'a\nb' c", "Str[a\nb] Word[c]"},
        {"identifiers", "$x $ $a.b $_1 $caf\xC3\xA9 $x\xD9\xA3",
         "Ident[x] Ident[] Ident[a] Word[.b] Ident[_1] Ident[caf\xC3\xA9] Ident[x\xD9\xA3]"},
        {"words hold anything unreserved", "move.left a,b x[1] : \xE6\x97\xA5\xE6\x9C\xAC",
         "Word[move.left] Word[a,b] Word[x[1]] Word[:] Word[\xE6\x97\xA5\xE6\x9C\xAC]"},
        {"keywords", "and or not group parallel race sequence deadline false true nil while until "
                     "break if else unless yield return use",
         "And Or Not Group Parallel Race Sequence Deadline False True Nil While Until Break If Else "
         "Unless Yield Return Use"},
        {"near keywords are words", "xor True NIL iff us nott", "Word[xor] Word[True] Word[NIL] Word[iff] Word[us] Word[nott]"},
        // U+00A0, U+3000 and U+0085 are white space; U+200B (zero width space) is not.
        {"unicode white space", "a\xC2\xA0" "b\xE3\x80\x80" "c\xC2\x85" "d\xE2\x80\x8B" "e",
         "Word[a] Word[b] Word[c] Word[d\xE2\x80\x8B" "e]"},
        {"CR LF is white space", "a\r\nb\rc", "Word[a] Word[b] Word[c]"},
        // A combining acute accent (U+0301) joins the cluster before it.
        {"reserved char with a mark is a word", "(\xCC\x81 x=\xCC\x81y",
         "Word[(\xCC\x81] Word[x=\xCC\x81y]"},
        {"second character of an operator with a mark", "+=\xCC\x81 !=\xCC\x81 1.\xCC\x81",
         "Plus Word[=\xCC\x81] Word[!=\xCC\x81] Num[1] Word[.\xCC\x81]"},
        {"mark ends a word only with its base", "a\xCC\x81(b", "Word[a\xCC\x81] LeftParen Word[b]"},
        {"blank with a mark does not separate", "a \xCC\x81" "b c", "Word[a \xCC\x81" "b] Word[c]"},
        {"quote with a mark does not close", "'a'\xCC\x81' x", "Str[a'\xCC\x81] Word[x]"},
        {"emoji clusters", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD go \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7;",
         "Word[\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD] Word[go] Word[\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7] Semicolon"},
        {"comment ends at a line feed", "a # b ( 'c\nd", "Word[a] Word[d]"},
        {"comment ends at a CR LF", "# c\r\nfly;\r\n", "Word[fly] Semicolon"},
        {"a lone CR ends no comment", "a # x\ry\nb # z\r", "Word[a] Word[b]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lex_all(c.src), c.tokens) << c.name;
    }
}

// Everything a lexer reports, tokens and errors with their positions, as one text.
std::string everything(Lexer lexer) {
    // Every token's byte offset, length and span, followed by every error's span, is printed, so
    // the two roads must agree on positions as well as on kinds.
    std::string out;
    while (auto t = lexer.next()) {
        const Span& s = t->span;
        out += show(*t) + "@" + std::to_string(t->offset_in(lexer.source())) + "+" + std::to_string(t->lexeme.size()) + ":" + std::to_string(s.line) +
               "." + std::to_string(s.column) + "-" + std::to_string(s.end_line) + "." + std::to_string(s.end_column) + " ";
    }
    for (const auto& e : lexer.errors()) {
        const Span& s = e.span();
        out += "error " + e.to_string() + "@" + std::to_string(s.line) + "." + std::to_string(s.column) + "-" +
               std::to_string(s.end_line) + "." + std::to_string(s.end_column) + " ";
    }
    return out;
}

// The byte-level road must give what the cluster walk gives, on texts that mix plain ASCII with
// what stops it: marks after ASCII operators, quotes and blanks, CR, non-ASCII words, blanks and
// prepended characters, joiners, jamo, invalid UTF-8, numbers too long for the quick conversion,
// open strings, a minus at the very end; and non-ASCII letters alone or with what joins them.
TEST(Lexer, BytesAgreeWithClusters) {
    const std::vector<std::string> pieces = {
        "a", "word", " ", "  ", "\n", "\r\n", "\r", "\t", ";", "(", ")", "|", "{", "}", "-", "+", "*", "/",
        "%", "^", "=", "<", ">", "!", "==", "!=", "-=", "+=", "<=", ".", "$", "$x", "$_1", "12", "-7",
        "1.5", "3.", "12345678901234567", "\"s t\"", "'q'", "\"", "'", "#c", "# x\n", "\xCC\x81",
        "\xC3\xA9", "\xE2\x86\x92", "\xE7\xA7\xBB", "\xF0\x9F\x98\x80", "\xE2\x80\x8D", "\xFF", "\xE6",
        "\xD8\x80", "\xC2\xA0", "\xE1\x84\x80", "\xE1\x85\xA1", "\xF0\x9F\x87\xA6", "\xE0\xA4\x95\xE0\xA5\x8D",
        "if", "and", "not", "group", "true", "nil",
        // Non-ASCII letters that stand alone, and the same followed by what joins them: a joiner,
        // a variation selector, a virama; an ideographic space, a full-width bracket.
        "$\xC3\xA9t\xC3\xA9", "gr\xC3\xB6\xC3\x9F" "e", "\xC3\xA9\xE2\x80\x8D", "\xE7\xA7\xBB\xEF\xB8\x8F",
        "\xC3\xA9\xE0\xA5\x8D", "\xE3\x80\x80", "\xEF\xBC\x88",
    };
    const std::vector<std::string> fixed = {
        "(\xCC\x81x=\xCC\x81y", "a \xCC\x81" "b", "5\xCC\x81", "5.\xCC\x81", "5.\xC3\xA9", "$x\xCC\x81", "+=\xCC\x81",
        "\"a\xCC\x81\"", "\"a\"\xCC\x81", "x -", "# \xC3\xA9\nb", "a\r\nb \"x\ny\" c", "'open", "!x", "-\xCC\x81" "1",
    };
    // The fixed seed makes the 6000 random sources the same on every run, so a failure can be
    // reproduced; each source joins 1 to 12 pieces.
    std::mt19937 rng(20);
    std::vector<std::string> sources = fixed;
    for (int i = 0; i < 6000; ++i) {
        std::string src;
        const int count = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < count; ++k) src += pieces[rng() % pieces.size()];
        sources.push_back(src);
    }
    for (const auto& src : sources) {
        // Lexer(src) takes the byte-level road where it can, and clusters_only walks clusters
        // alone; the full printouts must match exactly.
        EXPECT_EQ(everything(Lexer(src)), everything(Lexer::clusters_only(src))) << src;
    }
}

// A script saved with CR LF line ends reads as it does with bare line feeds: the same tokens at
// the same lines and columns, on both roads. Only a string that spans lines keeps its CRs.
TEST(Lexer, CrLfLineEndsReadAsLineFeeds) {
    // Each token prints with its span and its owned line. CRs are stripped from the output, so a
    // string spanning lines, which keeps its CRs, still compares equal.
    const auto positions = [](Lexer lexer, std::string_view src) {
        std::string out;
        while (auto t = lexer.next()) {
            const Span& s = t->span;
            out += show(*t) + ":" + std::to_string(s.line) + "." + std::to_string(s.column) + "-" +
                   std::to_string(s.end_line) + "." + std::to_string(s.end_column) + "/" +
                   std::to_string(t->to_owned(src).line) + " ";
        }
        for (const auto& e : lexer.errors()) out += e.to_string() + " ";
        std::erase(out, '\r');
        return out;
    };
    const std::string sources[] = {
        "# c\nfly;\n",
        "a # x\nb;\nc;\nd",
        "#\n#\n$x = 1; # one\n\n  # two\nif $x { go; }\n",
        "'a\nb' # after a string\nc",
        "x # \xC3\xA9t\xC3\xA9 e\xCC\x81 \xE2\x86\x92\n\xE2\x86\x92 y #\xCC\x81\nz",  // non-ASCII comments
        "go # up to the end",
        "a\n\n# last\n",
        "b #\n'open\n",
    };
    for (const std::string& lf : sources) {
        std::string crlf;
        // Every LF becomes CR LF, so line breaks stay in the same places while the byte offsets
        // change.
        for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        const std::string expected = positions(Lexer(lf), lf);
        // Keeps the comparison from passing trivially on an empty printout.
        EXPECT_NE(expected, "") << lf;
        EXPECT_EQ(positions(Lexer(crlf), crlf), expected) << lf;
        EXPECT_EQ(positions(Lexer::clusters_only(crlf), crlf), expected) << lf;
    }
}

TEST(Lexer, NumbersRoundCorrectly) {
    // big is a 1 followed by 400 zeros, past the double range, so it reads as infinity; tiny has
    // 400 zeros after the point, so it reads as zero.
    const std::string big = "1" + std::string(400, '0');
    const std::string tiny = "0." + std::string(400, '0') + "1";
    struct { std::string src; double value; } cases[] = {
        {"0.1", 0.1},
        {"123.456", 123.456},
        {"-12.75", -12.75},
        {"1.", 1.0},
        {"999999999999999", 999999999999999.0},
        {"3.14159265358979", 3.14159265358979},
        {"0.000000000000009", 0.000000000000009},
        {"0.0000000000000091", 0.0000000000000091},
        {"9007199254740993", 9007199254740992.0},  // halfway: rounds to even
        {"0.30000000000000004", 0.30000000000000004},
        {"-0", -0.0},
        {big, INFINITY},
        {"-" + big, -INFINITY},
        {tiny, 0.0},
    };
    for (const auto& c : cases) {
        Lexer lexer(c.src);
        auto t = lexer.next();
        ASSERT_TRUE(t && t->ty == TokenType::Num) << c.src;
        const double v = std::get<double>(*t->literal);
        EXPECT_EQ(v, c.value) << c.src;
        // EXPECT_EQ treats -0 and 0 as equal, so the sign bit is checked on its own to catch "-0"
        // read as positive zero.
        EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.src;
        EXPECT_TRUE(lexer.errors().empty());
    }
}

TEST(Lexer, TokensAreViewsWithOffsets) {
    const std::string src = "  -5 'ab' $id\nif";
    Lexer lexer(src);
    auto num = *lexer.next();
    EXPECT_EQ(num.offset_in(src), 2u);
    EXPECT_EQ(num.lexeme.size(), 2u);
    EXPECT_EQ(num.lexeme, "-5");
    // The lexeme points into src itself, so tokens stay valid only while the source lives.
    EXPECT_EQ(num.lexeme.data(), src.data() + 2);
    auto str = *lexer.next();
    EXPECT_EQ(str.lexeme, "'ab'");
    // The string's lexeme keeps its quotes, while its literal holds only the text between them.
    EXPECT_EQ(std::get<StringLit>(*str.literal).text, "ab");
    auto id = *lexer.next();
    EXPECT_EQ(id.lexeme, "$id");
    EXPECT_EQ(std::get<IdentLit>(*id.literal).name, "id");
    auto kw = *lexer.next();
    EXPECT_EQ(kw.ty, TokenType::If);
    EXPECT_FALSE(kw.literal.has_value());
    EXPECT_EQ(kw.to_owned(src).line, 2u);
}

// Columns count code points: bytes of ASCII text, whole characters and their marks elsewhere, and
// a string may run over lines.
TEST(Lexer, SpansCountCodePointsAcrossLines) {
    // "größe" is seven bytes but spans columns 1 to 6, the end being one past its last code point.
    // The string opening at 2:5 ends at 3:3 on the next line.
    const std::string src = "gr\xC3\xB6\xC3\x9F" "e x;\n$e\xCC\x81 'a\nb' -2 if\r\n) \xE2\x86\x92(";
    Lexer lexer(src);
    std::vector<std::string> spans;
    while (auto t = lexer.next()) {
        const Span& s = t->span;
        spans.push_back(std::to_string(s.line) + ":" + std::to_string(s.column) + "-" + std::to_string(s.end_line) +
                        ":" + std::to_string(s.end_column));
    }
    // `$` then `é` with its mark: an identifier stops at a mark, which starts a word.
    EXPECT_EQ(spans, (std::vector<std::string>{"1:1-1:6", "1:7-1:8", "1:8-1:9", "2:1-2:2", "2:2-2:4", "2:5-3:3",
                                               "3:4-3:6", "3:7-3:9", "4:1-4:2", "4:3-4:4", "4:4-4:5"}));
}

TEST(Lexer, PeekHoldsOneToken) {
    Lexer lexer("a b");
    // peek caches the next token: further peeks return the same one without consuming it, and at
    // the end it gives nullptr.
    const Token* p = lexer.peek();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lexeme, "a");
    EXPECT_EQ(lexer.peek()->lexeme, "a");
    EXPECT_EQ(lexer.next()->lexeme, "a");
    EXPECT_EQ(lexer.next()->lexeme, "b");
    EXPECT_EQ(lexer.peek(), nullptr);
    EXPECT_FALSE(lexer.next().has_value());
}

TEST(Lexer, OwnedTokenLineCountsOnlyLineFeeds) {
    const std::string src = "a\r\nb\rc\n\nd";
    Lexer lexer(src);
    std::vector<std::uint64_t> lines;
    while (auto t = lexer.next()) lines.push_back(t->to_owned(src).line);
    EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 2, 2, 4}));
    auto owned = Lexer("$v").next()->to_owned("$v");
    EXPECT_EQ(owned.lexeme, "$v");
    // The owned token copies the identifier's name, so it outlives the source text.
    EXPECT_EQ(owned.literal, OwnedLiteral{OwnedIdentLit{"v"}});
}

TEST(Lexer, Errors) {
    // An unterminated string reports the line where the input ends and yields no further tokens. A
    // digit with a combining mark, or a keycap sequence after a minus, is an invalid number: it is
    // reported and dropped, and lexing goes on.
    struct {
        const char* name;
        std::string src;
        std::string tokens;
        std::vector<std::string> errors;
    } cases[] = {
        {"unterminated string ends the stream", "go\n'abc\ndef\n", "Word[go]",
         {"[line 4] Unterminated string"}},
        {"unterminated double quote", "\"", "", {"[line 1] Unterminated string"}},
        {"unterminated after a CR LF", "'\r\n", "", {"[line 2] Unterminated string"}},
        {"digit with a combining mark", "a\n5\xCC\x81 b", "Word[a] Word[b]",
         {"[line 2] Invalid number '5\xCC\x81'"}},
        {"negative keycap digit", "-1\xEF\xB8\x8F\xE2\x83\xA3;", "Semicolon",
         {"[line 1] Invalid number '-1\xEF\xB8\x8F\xE2\x83\xA3'"}},
        {"marked digit after the point", "1.2\xCC\x81 x", "Word[x]", {"[line 1] Invalid number '1.2\xCC\x81'"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> errors;
        EXPECT_EQ(lex_all(c.src, &errors), c.tokens) << c.name;
        EXPECT_EQ(errors, c.errors) << c.name;
    }
}

TEST(Lexer, CharacterClassesWorkOnWholeClusters) {
    // Each class takes a whole cluster as a string: "\r\n" is one whitespace cluster, the empty
    // string is not whitespace, and a mark changes a blank or "$" into something else.
    EXPECT_TRUE(is_whitespace("\r\n"));
    EXPECT_TRUE(is_whitespace("\xE2\x80\xA8"));  // line separator
    EXPECT_FALSE(is_whitespace(" \xCC\x81"));
    EXPECT_FALSE(is_whitespace(""));
    EXPECT_TRUE(is_reserved_char("$"));
    EXPECT_TRUE(is_reserved_char("\t"));
    EXPECT_FALSE(is_reserved_char("."));
    EXPECT_FALSE(is_reserved_char("$\xCC\x81"));
    // A digit with a mark still counts as a digit, which is why such a token is lexed as a number
    // and then reported as invalid.
    EXPECT_TRUE(is_digit("7\xCC\x81"));
    EXPECT_EQ(word_type("while"), TokenType::While);
    EXPECT_EQ(word_type("whilex"), TokenType::Word);
    EXPECT_EQ(word_type("xor"), TokenType::Word);
}

// The lexer asks the segmenter only when a cluster's first code point may join what follows; every
// answer it finds alone must be the segmenter's. Each first code point of the plane-0 range and a
// sample of the others is followed by a code point of each segmentation class, and by marks and
// joiners with something after them.
TEST(Lexer, ClustersFoundWithoutTheSegmenterAreItsClusters) {
    const std::vector<std::vector<UChar32>> suffixes = {
        {},       {'a'},    {'\n'},   {'\r'},   {0x85},   {0x2028},  {0xE9},   {0x600},   {0x1100},
        {0x1161}, {0x11A8}, {0xAC00}, {0xAC01}, {0x1F1E6}, {0x1F600}, {0xE0020}, {0x915},  {0xFFFD},
        {0x301},  {0x301, ' '},       {0x301, 0xE9},       {0x301, 0x301, '('},  {0x903, 'x'},
        {0x200D}, {0x200D, 'x'},      {0x200D, 0x1F600},   {0x94D, 0x915},       {0x94D, ';'},
        {0x1F3FD, 0x200D, 0x1F600},   {0x1F3FD, 'x'},      {0xFE0F, 0x20E3, 'x'},
    };
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    UText* ut = nullptr;
    std::size_t mismatches = 0;
    // Each check encodes the first code point and its suffix as UTF-8. A result of 0 from
    // unjoined_cluster_end means the lexer would ask the segmenter, so only nonzero answers are
    // compared with ubrk_following from offset 0.
    auto check = [&](UChar32 first, const std::vector<UChar32>& suffix) {
        char buf[32];
        std::int32_t len = 0;
        UBool bad = false;
        U8_APPEND(buf, len, 32, first, bad);
        for (UChar32 c : suffix) U8_APPEND(buf, len, 32, c, bad);
        ASSERT_FALSE(bad);
        const std::string_view text(buf, static_cast<std::size_t>(len));
        const std::size_t found = unjoined_cluster_end(text, 0);
        if (found == 0) return;
        // Passing the previous UText lets utext_openUTF8 reuse it across calls; it is closed once
        // after the sweep.
        ut = utext_openUTF8(ut, buf, len, &status);
        ubrk_setUText(bi, ut, &status);
        const auto icu = static_cast<std::size_t>(ubrk_following(bi, 0));
        // Every mismatch is counted, but at most ten are printed, so a broken rule does not flood
        // the output.
        if (found != icu && ++mismatches <= 10) {
            ADD_FAILURE() << std::hex << "U+" << first << " then " << suffix.size() << " more, first U+"
                          << (suffix.empty() ? 0 : suffix[0]) << ": " << std::dec << found << " vs " << icu;
        }
    };
    // Every plane-0 code point is tried, then one in 61 above it; surrogates are skipped because
    // they have no UTF-8 form.
    for (UChar32 first = 0; first <= 0x10FFFF; first += first < 0x10000 ? 1 : 61) {
        if (U_IS_SURROGATE(first)) continue;
        for (const auto& suffix : suffixes) check(first, suffix);
    }
    EXPECT_EQ(mismatches, 0u);
    utext_close(ut);
    ubrk_close(bi);
    // The common cases are answered without the segmenter at all.
    EXPECT_EQ(unjoined_cluster_end("\xC3\xA9 ", 0), 2u);
    EXPECT_EQ(unjoined_cluster_end("\xE6\x97\xA5\xE6\x9C\xAC", 0), 3u);
    EXPECT_EQ(unjoined_cluster_end("x\xE2\x86\x92", 0), 1u);
    EXPECT_EQ(unjoined_cluster_end("e\xCC\x81;", 0), 3u);
    // A mark followed by another non-ASCII character may still join, so the lexer gives 0 and
    // leaves the answer to the segmenter.
    EXPECT_EQ(unjoined_cluster_end("e\xCC\x81\xC3\xA9", 0), 0u);
}

}  // namespace
}  // namespace vesk
