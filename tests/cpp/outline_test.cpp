// The outline of a script that editors read: the core's own tokens and trees, declaration by
// declaration, whatever their syntax errors.
#include <gtest/gtest.h>

#include <string>

#include "frontend/outline.h"

namespace vesk {
namespace {

TEST(Outline, EveryDeclarationWithItsTokensTreeOrError) {
    const std::string source = "use $p;\n$x = ;\ngroup g $a { say $a; }\nif $x { } else { }\nsay \"open";
    const SourceOutline o = read_outline(source);
    // Every token is in one unit, in order, and the units follow one another.
    ASSERT_EQ(o.units.size(), 5u);
    std::size_t next = 0;
    for (const auto& u : o.units) {
        EXPECT_EQ(u.first_token, next);
        next = u.end_token;
    }
    EXPECT_EQ(next, o.tokens.size());
    EXPECT_EQ(o.tokens.back().lexeme, "say");  // the open string is no token
    // The failed assignment has no tree and its error; the others parse as they would alone.
    EXPECT_TRUE(o.units[0].statement && !o.units[1].statement && o.units[2].statement && o.units[3].statement &&
                !o.units[4].statement);
    ASSERT_EQ(o.errors.size(), 3u);
    EXPECT_EQ(o.errors[o.units[1].error].to_string(), "[line 2] Expect expression");
    EXPECT_EQ(o.errors.back().to_string(), "[line 5] Unterminated string");
    EXPECT_EQ(o.errors[o.units[4].error].to_string(), "[end] Expect expression");  // cut off by the string
    // Spans lead back to tokens.
    const Stmt& group = *o.units[2].statement;
    EXPECT_EQ(o.tokens[o.token_from(group.span)].lexeme, "group");
    EXPECT_EQ(o.tokens[o.token_after(group.span) - 1].lexeme, "}");
}

}  // namespace
}  // namespace vesk
