// The text forms Windows process creation takes, as pure functions: the
// command line CreateProcessW hands to a program, an environment list with
// one variable replaced, and a GUID parsed from its registry form. Built on
// every platform, so the rules are tested on Linux as well. Stateless;
// thread-safe.
#ifndef KELMORIA_PLATFORM_WINDOWS_COMMAND_LINE_H_
#define KELMORIA_PLATFORM_WINDOWS_COMMAND_LINE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmoria::platform {

// `arg` in the form the Microsoft C runtime's parser (CommandLineToArgvW,
// and every program built with that runtime) reads back as exactly `arg`:
// unchanged when it holds no blank, tab, newline or quote and is not empty;
// otherwise in quotes, with backslashes doubled only where they precede a
// quote.
std::string QuoteWindowsArgument(std::string_view arg);

// The whole command line for `program` with `args`: the program first, then
// each argument quoted as above, separated by one blank.
//
// cmd.exe does not parse its line with the C runtime's rules: after "/C" or
// "/K" it runs the rest of the line as a command of its own. For cmd (with
// or without ".exe", any case, any folder) the arguments from "/C" or "/K"
// on are therefore passed as "/S /C \"<rest>\"", the rest being those
// arguments joined by one blank as they are; "/S" makes cmd take off exactly
// the outer quotes, so quotes inside the command (a quoted folder name)
// reach it intact.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// `env` ("NAME=value" entries) without any entry named `name`, then
// "name=value" appended. Windows compares variable names without regard to
// ASCII case; entries of the hidden per-drive folders ("=C:=C:\dir") have
// names that start with "=" and are kept.
std::vector<std::string> ReplaceEnvironmentEntry(const std::vector<std::string>& env,
                                                 std::string_view name, std::string_view value,
                                                 bool ignore_case);

// A GUID in the field layout Windows uses.
struct GuidFields {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  bool operator==(const GuidFields&) const = default;
};

// "{331C3B3A-2005-44C2-AC5E-77220C37D6B4}" or the same without braces, hex
// digits in any case; nothing for any other text.
std::optional<GuidFields> ParseGuid(std::string_view text);

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_WINDOWS_COMMAND_LINE_H_
