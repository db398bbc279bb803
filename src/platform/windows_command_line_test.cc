/*
 * Checks the quoting, command line, environment and GUID functions against fixed expected values.
 * Three of the tests walk a table of cases and stream the input into the failure message, so a
 * broken row can be told from the others; the environment test compares whole lists, order
 * included. Nothing here starts a process or reads the real environment, so the tests need no
 * Windows.
 */
#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

namespace kelmoria::platform {
namespace {

// The literals carry C++ escapes on top of the quoting under test. The row with a backslash before
// a quote has the input a\"b, and its result holds three backslashes before the inner quote: two
// for the original one and one to escape the quote.
TEST(WindowsCommandLineTest, ArgumentsAreQuotedOnlyWhereTheParserNeedsIt) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // a closing backslash doubles
      {"a\\\\b", "a\\\\b"},                                  // no quote: backslashes stay
      {"a\\\"b", "\"a\\\\\\\"b\""},                          // backslash before a quote
      {"IMAGENAME eq kelmoria-agent.exe", "\"IMAGENAME eq kelmoria-agent.exe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.arg), c.quoted) << c.arg;
}

// The cmd rows cover a lower and an upper case switch, a full path in capitals, a switch before
// "/c", and "/k" with nothing after it, which still gets an empty pair of quotes.
TEST(WindowsCommandLineTest, CommandLinesJoinProgramAndArguments) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"sc.exe", {"stop", "Kelmoria-Agent"}, "sc.exe stop Kelmoria-Agent"},
      {"C:\\Program Files\\Kelmoria-Agent\\plugins\\db.exe",
       {},
       "\"C:\\Program Files\\Kelmoria-Agent\\plugins\\db.exe\""},
      {"schtasks",
       {"/tr",
        "powershell -NoProfile -Command \"Uninstall-Package -Name 'Kelmoria-Agent' -Force\""},
       "schtasks /tr \"powershell -NoProfile -Command \\\"Uninstall-Package -Name 'Kelmoria-Agent' "
       "-Force\\\"\""},
      // cmd reads the rest of its line itself: quotes inside stay as they are.
      {"cmd.exe",
       {"/C", "ping -n 5 127.0.0.1 >NUL & rmdir /s /q \"C:\\Program Files\\Kelmoria-Agent\""},
       "cmd.exe /S /C \"ping -n 5 127.0.0.1 >NUL & rmdir /s /q \"C:\\Program "
       "Files\\Kelmoria-Agent\"\""},
      {"C:\\Windows\\System32\\CMD.EXE",
       {"/d", "/c", "echo", "a b"},
       "C:\\Windows\\System32\\CMD.EXE /d /S /c \"echo a b\""},
      {"cmd", {"/k"}, "cmd /S /k \"\""},
      // Not cmd: "/C" is an argument like any other.
      {"notcmd.exe", {"/C", "a b"}, "notcmd.exe /C \"a b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCommandLine(c.program, c.args), c.line) << c.program;
}

TEST(WindowsCommandLineTest, EnvironmentEntryIsReplacedOnce) {
  const std::vector<std::string> env = {"PATH=C:\\Windows", "=C:=C:\\work",
                                        "kelmoria_agent_otp=old", "KELMORIA_AGENT_OTP=older",
                                        "KELMORIA_AGENT_OTPX=keep"};
  // Both spellings of the name are dropped and a single new entry goes to the end. The OTPX entry
  // stays, because whole names are compared and not prefixes.
  EXPECT_EQ(ReplaceEnvironmentEntry(env, "KELMORIA_AGENT_OTP", "new", /*ignore_case=*/true),
            (std::vector<std::string>{"PATH=C:\\Windows", "=C:=C:\\work",
                                      "KELMORIA_AGENT_OTPX=keep", "KELMORIA_AGENT_OTP=new"}));
  // With case respected, the lower-case entry counts as another variable and survives in its old
  // place.
  EXPECT_EQ(ReplaceEnvironmentEntry(env, "KELMORIA_AGENT_OTP", "new", /*ignore_case=*/false),
            (std::vector<std::string>{"PATH=C:\\Windows", "=C:=C:\\work", "kelmoria_agent_otp=old",
                                      "KELMORIA_AGENT_OTPX=keep", "KELMORIA_AGENT_OTP=new"}));
  // A per-drive folder entry is matched by its whole name only.
  EXPECT_EQ(ReplaceEnvironmentEntry({"=C:=C:\\a"}, "=C:", "C:\\b", true),
            (std::vector<std::string>{"=C:=C:\\b"}));
}

TEST(WindowsCommandLineTest, GuidsParseInTheirRegistryForm) {
  const GuidFields kernel_power{
      0x331C3B3A, 0x2005, 0x44C2, {0xAC, 0x5E, 0x77, 0x22, 0x0C, 0x37, 0xD6, 0xB4}};
  // The rejected rows each break one rule: a missing closing brace leaves 37 characters, a missing
  // digit leaves 35, "+" stands at index 8 where a hyphen must be, and "G" is no hex digit. The
  // empty text fails the length check.
  struct Case {
    std::string text;
    std::optional<GuidFields> want;
  } cases[] = {
      {"{331C3B3A-2005-44C2-AC5E-77220C37D6B4}", kernel_power},
      {"331c3b3a-2005-44c2-ac5e-77220c37d6b4", kernel_power},
      {"{331C3B3A-2005-44C2-AC5E-77220C37D6B4", std::nullopt},
      {"331C3B3A-2005-44C2-AC5E-77220C37D6B", std::nullopt},
      {"331C3B3A+2005-44C2-AC5E-77220C37D6B4", std::nullopt},
      {"331C3B3G-2005-44C2-AC5E-77220C37D6B4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGuid(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kelmoria::platform
