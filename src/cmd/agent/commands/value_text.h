// How the command-line tool turns typed text into store values and store
// values back into text for its reports. Pure functions; thread-safe.
#ifndef KELMORIA_CMD_AGENT_COMMANDS_VALUE_TEXT_H_
#define KELMORIA_CMD_AGENT_COMMANDS_VALUE_TEXT_H_

#include <string>
#include <string_view>

#include "config/value.h"

namespace kelmoria::commands {

// The typed value of a command-line value, after surrounding blanks are
// removed; the first rule that matches wins:
//   "true" / "false" exactly          -> boolean
//   decimal whole number in int64      -> integer ("+5", "-0", "012")
//   floating-point literal             -> double (decimal or 0x mantissa
//       with p exponent, "_" between digits, inf / infinity / nan in any
//       case with an optional sign; too large for int64 lands here)
//   anything else, empty included      -> the text
// A literal too large for a double stays text.
config::Value ConvertValue(std::string_view text);

// The value in its default text form: texts as they are, booleans, whole
// numbers in decimal, doubles in the shortest round-trip digits with an
// exponent ("1e+20", "1.5e-05") when the decimal exponent is below -4 or at
// least 6, "+Inf" / "-Inf" / "NaN", lists as "[a b]", maps as
// "map[k:v k2:v2]" in key order, an absent value as "<nil>".
std::string FormatValue(const config::Value& value);

}  // namespace kelmoria::commands

#endif  // KELMORIA_CMD_AGENT_COMMANDS_VALUE_TEXT_H_
