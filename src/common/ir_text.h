// The pieces of the IR text form below one instruction: how a line splits into tokens and how a
// call list is written and read. Internal; the public text functions are in vesk/op.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/error.h"
#include "common/op.h"

namespace vesk {

// Splits one IR line into tokens at blanks outside double quotes, walking grapheme clusters:
// a blank or quote that combines with a following mark is neither separator nor quote.
std::vector<std::string_view> shell_split(std::string_view line);

// The text of a call list: for each entry a blank, the quoted name, a blank and the arity.
std::string format_calls(const std::vector<CallTarget>& calls);

// Reads a call list from the tokens after the mnemonic.
Result<std::vector<CallTarget>> parse_parallel_args(const std::vector<std::string_view>& tokens);

}  // namespace vesk
