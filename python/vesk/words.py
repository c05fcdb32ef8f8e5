"""The words and characters of the language, for everything in this package that colours or
completes Vesk text (the server, the Pygments lexer, the TextMate grammar of the editors/ folder,
which is generated from here). A test holds them equal to what the core's lexer does."""

# Every keyword, grouped by what a highlighter makes of it.
DECLARATIONS = ("group", "use")
CONSTANTS = ("true", "false", "nil")
OPERATOR_WORDS = ("and", "or", "not")
CONTROL = ("if", "unless", "else", "while", "until", "break", "yield", "return", "parallel", "race")
# Reserved: keywords that start no statement and may not be a name.
RESERVED = ("sequence", "deadline")

KEYWORDS = frozenset(DECLARATIONS + CONSTANTS + OPERATOR_WORDS + CONTROL + RESERVED)
# Keywords worth offering where a statement or an expression is written.
COMPLETABLE = tuple(sorted(KEYWORDS - set(RESERVED)))

# The characters that end a bare word, besides white space.
RESERVED_CHARACTERS = "(){}|-+*/%^!=<>#$\"';"
