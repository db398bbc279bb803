/*
 * Builds and parses text by plain string work, without calling Windows. WindowsCommandLine quotes
 * the program and each argument through QuoteWindowsArgument until it meets cmd's "/c" or "/k",
 * from where the rest is joined unquoted. ReplaceEnvironmentEntry filters a copy of the list by
 * name, and ParseGuid checks the layout while it collects bytes, then packs them into fields.
 */
#include "platform/windows_command_line.h"

#include "core/ascii.h"

namespace kelmoria::platform {

namespace {

bool IsCmd(std::string_view program) {
  const size_t slash = program.find_last_of("\\/");
  std::string_view base = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return core::EqualFoldAscii(base, "cmd") || core::EqualFoldAscii(base, "cmd.exe");
}

// The variable name of an entry; a leading "=" belongs to the name.
std::string_view EntryName(std::string_view entry) {
  // The search starts at 1 to step over a leading "=": in "=C:=C:\dir" it finds index 3, which
  // gives the name "=C:".
  const size_t eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QuoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they need doubling. For a\"b
  // one is pending at the quote, so 2 * 1 + 1 = 3 are written before it.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // ... and before the closing quote.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArgument(program);
  const bool cmd = IsCmd(program);
  for (size_t i = 0; i < args.size(); ++i) {
    // Switches before this one, such as "/d", were quoted as usual. A later argument with a blank
    // gets no quotes of its own, so the caller must supply those the command needs.
    if (cmd && (core::EqualFoldAscii(args[i], "/c") || core::EqualFoldAscii(args[i], "/k"))) {
      line += " /S " + args[i] + " \"";
      for (size_t j = i + 1; j < args.size(); ++j) {
        if (j > i + 1) line.push_back(' ');
        line += args[j];
      }
      line.push_back('"');
      return line;
    }
    line.push_back(' ');
    line += QuoteWindowsArgument(args[i]);
  }
  return line;
}

std::vector<std::string> ReplaceEnvironmentEntry(const std::vector<std::string>& env,
                                                 std::string_view name, std::string_view value,
                                                 bool ignore_case) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const std::string& entry : env) {
    std::string_view entry_name = EntryName(entry);
    const bool same = ignore_case ? core::EqualFoldAscii(entry_name, name) : entry_name == name;
    if (!same) out.push_back(entry);
  }
  std::string added(name);
  added.push_back('=');
  added.append(value);
  out.push_back(std::move(added));
  return out;
}

std::optional<GuidFields> ParseGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a hyphen,
    // text[i + 1] stays in range, and the 32 digits fill bytes exactly.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // Shifting makes the value independent of the host's byte order: 33 1C 3B 3A gives 0x331C3B3A.
  // data4 keeps its bytes in text order.
  GuidFields g;
  g.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
            static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  g.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

}  // namespace kelmoria::platform
