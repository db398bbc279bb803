/*
 * Parses the agent's command line and runs the one command it names, returning 0 or 1 as the exit
 * code. A tree of Command nodes holds names, help text, flags and actions; Bind mirrors it into
 * CLI11, which is used only to split words and store flag values. Words CLI11 would misread are
 * swapped for placeholders before the parse and put back after it. Run then finds the deepest
 * command that was parsed, does its own checks of flags and argument counts, and calls the action.
 * Actions are lambdas that read flag values from CommandLine's members, so those values count only
 * once parsing and restoring are done.
 */
#include "cmd/agent/commands/command_line.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cmd/agent/commands/config_commands.h"
#include "cmd/agent/commands/msi.h"
#include "cmd/agent/commands/value_text.h"
#include "config/defaults.h"
#include "config/text.h"
#include "logging/setup.h"

namespace kelmoria::commands {

namespace {

constexpr char kConfigFlagHelp[] = "Path to configuration file";

// The value pointer must not be null, since Bind dereferences it to give CLI11 its target. Two
// flags may point at one string, as those of the root and "serve" do.
struct Flag {
  std::string name;
  // Zero means there is no short form: Bind then declares only the long name, and the help pads
  // the gap.
  char shorthand = 0;
  std::string help;
  std::string* value = nullptr;  // text flags only; the help flag is separate
};

// Run compares counts only for kExactly and kAtLeast. The root's refusal under kLegacy comes from
// Run looking at the root's positionals, not from a test of this value.
enum class ArgsRule {
  kLegacy,     // the root refuses words that are no command; groups ignore them
  kArbitrary,  // any number, ignored or used by the action
  kExactly,
  kAtLeast,
};

// One node of the command tree: what help shows, how arguments are
// checked, what runs, and the parse state CLI11 fills.
struct Command {
  // The first word is the command's name, used for the CLI11 subcommand and for help topics; the
  // rest is only shown. "get [key]" is named "get".
  std::string use;
  std::string short_text;
  std::string long_text;
  ArgsRule args_rule = ArgsRule::kLegacy;
  size_t arg_count = 0;
  // Left empty for a group, which makes Run print the group's help instead. A returned error is
  // printed with the usage text and gives exit code 1.
  std::function<core::Error(const std::vector<std::string>&)> run;
  std::vector<Flag> local_flags;
  std::vector<Flag> persistent_flags;  // also offered by every command below
  // Children sit behind unique_ptr so that their addresses hold when this vector grows; parent
  // pointers and the references given to CLI11 depend on that.
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;
  bool is_help_command = false;

  // Set by Bind and not owned. It points into the CLI::App that is local to Run, so it is of use
  // only while Run is active.
  CLI::App* app = nullptr;
  // Holds inherited flags too, because Bind declares them again on each command. Run asks these
  // options how often a flag was given at each level.
  std::map<std::string, CLI::Option*> options;  // by flag name
  bool help_requested = false;
  std::vector<std::string> positionals;

  // Takes ownership and sets the back pointer that Path, UseLine and InheritedFlags climb. The
  // returned pointer stays good for as long as the tree lives.
  Command* Add(std::unique_ptr<Command> child) {
    child->parent = this;
    children.push_back(std::move(child));
    return children.back().get();
  }
  // Without a space find gives npos, and substr then returns the whole text.
  std::string Name() const { return use.substr(0, use.find(' ')); }
  // Climbs to the root, so "get" under "config" gives "kelmoria-agent config get".
  std::string Path() const { return parent ? parent->Path() + " " + Name() : Name(); }
  bool Runnable() const { return static_cast<bool>(run); }
  bool HasAvailableSubCommands() const {
    return std::any_of(children.begin(), children.end(),
                       [](const auto& c) { return c->Available(); });
  }
  // A group counts as available only through some available command below it. The help command is
  // excluded here, which keeps it out of suggestions; UsageString has to let it in by name.
  bool Available() const { return !is_help_command && (Runnable() || HasAvailableSubCommands()); }
  std::string UseLine() const { return (parent ? parent->Path() + " " + use : use) + " [flags]"; }
  // Collects from the nearest ancestor up to the root. The pointers refer to elements of the
  // ancestors' vectors, so no flag may be added there while they are in use.
  std::vector<const Flag*> InheritedFlags() const {
    std::vector<const Flag*> out;
    for (const Command* c = parent; c != nullptr; c = c->parent) {
      for (const Flag& f : c->persistent_flags) out.push_back(&f);
    }
    return out;
  }
  const Command* Child(std::string_view name) const {
    for (const auto& c : children) {
      if (c->Name() == name) return c.get();
    }
    return nullptr;
  }
};

std::unique_ptr<Command> NewCommand(std::string use, std::string short_text,
                                    std::string long_text = "") {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->short_text = std::move(short_text);
  c->long_text = std::move(long_text);
  return c;
}

// ---- help and usage -------------------------------------------------------

struct FlagLine {
  std::string name;
  char shorthand;
  // Empty for a flag that takes no value, such as help.
  std::string varname;
  std::string help;
};

// Works in two passes: the first finds the widest left column, the second pads to it plus three
// spaces. With "  -c, --config string" (21 characters) as the widest, "  -h, --help" (12) gets 12
// spaces before its help text. A flag without a short form starts with six spaces so that the long
// names line up.
std::string FlagUsages(std::vector<FlagLine> lines) {
  std::sort(lines.begin(), lines.end(),
            [](const FlagLine& a, const FlagLine& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const FlagLine& l : lines) {
    std::string left =
        l.shorthand ? fmt::format("  -{}, --{}", l.shorthand, l.name) : "      --" + l.name;
    if (!l.varname.empty()) left += " " + l.varname;
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), l.help);
  }
  std::string out;
  for (const auto& [left, help] : rows) {
    out += left + std::string(width - left.size() + 3, ' ') + help + "\n";
  }
  return out;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Builds the text section by section, each starting with its own blank line, and ends with exactly
// one newline. Sections with nothing to show are left out.
std::string UsageString(const Command& c) {
  std::string out = "Usage:";
  if (c.Runnable()) out += "\n  " + c.UseLine();
  if (c.HasAvailableSubCommands()) out += "\n  " + c.Path() + " [command]";
  if (c.HasAvailableSubCommands()) {
    // The name column is at least 11 wide and grows with the longest child name. Under "msi",
    // "pre-uninstall" makes it 13, so "post-install" gets one space of padding besides the fixed
    // one.
    size_t pad = 11;
    for (const auto& child : c.children) pad = std::max(pad, child->Name().size());
    std::vector<const Command*> shown;
    for (const auto& child : c.children) {
      if (child->Available() || child->is_help_command) shown.push_back(child.get());
    }
    std::sort(shown.begin(), shown.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    out += "\n\nAvailable Commands:";
    for (const Command* child : shown) {
      out += "\n  " + child->Name() + std::string(pad - child->Name().size(), ' ') + " " +
             child->short_text;
    }
  }
  std::vector<FlagLine> local;
  for (const Flag& f : c.local_flags) local.push_back({f.name, f.shorthand, "string", f.help});
  for (const Flag& f : c.persistent_flags) local.push_back({f.name, f.shorthand, "string", f.help});
  // The help flag has no string to fill and so is in no flag list; each command's usage gets its
  // line here, and Bind declares the matching option.
  local.push_back({"help", 'h', "", "help for " + c.Name()});
  // FlagUsages ends in a newline; trimming it keeps the gap before the next section at one blank
  // line.
  out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  std::vector<FlagLine> inherited;
  for (const Flag* f : c.InheritedFlags())
    inherited.push_back({f->name, f->shorthand, "string", f->help});
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  if (c.HasAvailableSubCommands()) {
    out += "\n\nUse \"" + c.Path() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string HelpString(const Command& c) {
  std::string out;
  const std::string& text = c.long_text.empty() ? c.short_text : c.long_text;
  if (!text.empty()) out += TrimRight(text) + "\n\n";
  // Uses children rather than available children, so a group whose commands are all unavailable
  // would still show its usage.
  if (c.Runnable() || !c.children.empty()) out += UsageString(c);
  return out;
}

// ---- suggestions ----------------------------------------------------------

size_t EditDistanceFold(std::string_view a, std::string_view b) {
  // Computes the edit distance without regard to case, keeping one row of the table. After round
  // i, row[j] is the cost of turning the first i letters of a into the first j of b. "sevre"
  // against "serve" gives 2.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs this old value as its
      // diagonal.
      size_t above = row[j];
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                  std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The three choices are dropping a letter of a, adding a letter of b, and replacing one,
      // which is free when the letters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Offers available commands within two edits of the typed word or starting with it. "ver" is four
// edits from "version" but is a prefix, so it is still offered. An empty word is a prefix of every
// name.
std::string Suggestions(const Command& c, std::string_view typed) {
  std::string lower_typed = config::LowerCase(typed);
  std::vector<std::string> names;
  for (const auto& child : c.children) {
    if (!child->Available()) continue;
    std::string name = child->Name();
    if (EditDistanceFold(typed, name) <= 2 || config::LowerCase(name).starts_with(lower_typed)) {
      names.push_back(name);
    }
  }
  if (names.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& name : names) out += "\t" + name + "\n";
  return out;
}

// ---- flags the parser did not know ---------------------------------------

// The error for the first token that looks like a flag nobody declared.
std::optional<std::string> UnknownFlag(const std::vector<std::string>& tokens) {
  for (const std::string& t : tokens) {
    // A lone "-" and words without a leading dash are not flags, so they are passed over.
    if (t == "--" || t == "-" || t.size() < 2 || t[0] != '-') continue;
    // The value is cut off: "--color=red" is reported as "--color". The short form below names its
    // first letter and the whole token, so "-xyz" gives 'x' in -xyz.
    if (t[1] == '-') return "unknown flag: " + t.substr(0, t.find('='));
    return fmt::format("unknown shorthand flag: '{}' in {}", t[1], t);
  }
  return std::nullopt;
}

std::string FlagNeedsArgument(const CLI::ParseError& e, const std::vector<std::string>& args) {
  // CLI11 names the option in its long form; say it as it was typed when
  // the short form ended the line.
  std::string what = e.what();
  // Takes the text before the first colon as the option's name; if there is no colon, the whole
  // message is kept.
  std::string name = what.substr(0, what.find(':'));
  if (!args.empty()) {
    const std::string& last = args.back();
    // Matches exactly one dash and one letter at the end of the line, as in "config get -c". The
    // words must be the typed ones in typed order, which is why Run passes args and not the
    // reversed copy.
    if (last.size() == 2 && last[0] == '-' && last[1] != '-') {
      return fmt::format("flag needs an argument: '{}' in {}", last[1], last);
    }
  }
  return "flag needs an argument: " + name;
}

// ---- words CLI11 would misread -------------------------------------------

// The first "--" ends the flags: every word after it is an argument of the
// command that runs. Left to CLI11, those words would go back to the
// parent commands once the command's own arguments were complete.
struct SplitWords {
  std::vector<std::string> before;  // what CLI11 parses
  std::vector<std::string> after;   // arguments only
};

// Only the first "--" is dropped; a second one is an ordinary argument. "config set a -- -- b"
// gives before = config, set, a and after = --, b.
SplitWords SplitAtTerminator(std::vector<std::string> words) {
  SplitWords out;
  auto end = std::find(words.begin(), words.end(), "--");
  out.before.assign(words.begin(), end);
  if (end != words.end()) out.after.assign(end + 1, words.end());
  return out;
}

constexpr char kStandInMark = '\x01';

// Words that CLI11 would not keep as arguments or flag values: negative
// numbers in the forms it does not know ("-.5", "-inf", "-nan"; "-5" it
// knows, and all are treated alike), "++" (which would end the command),
// and words that start like a stand-in themselves. Each is shown to CLI11
// as a stand-in word and put back after the parse, so that it keeps its
// place among the arguments.
class StandIns {
 public:
  // Works on a copy, so the caller keeps the words as typed for its error messages.
  std::vector<std::string> Hide(std::vector<std::string> words) {
    for (std::string& w : words) {
      if (!NeedsStandIn(w)) continue;
      // The map's size serves as a serial number, so each key is new: the first hidden word
      // becomes the mark followed by 0, the next the mark followed by 1.
      std::string stand_in = kStandInMark + std::to_string(originals_.size());
      originals_.emplace(stand_in, std::move(w));
      w = std::move(stand_in);
    }
    return words;
  }
  void Restore(std::string& word) const {
    if (word.empty() || word[0] != kStandInMark) return;
    auto it = originals_.find(word);
    if (it != originals_.end()) word = it->second;
  }

 private:
  static bool NeedsStandIn(const std::string& w) {
    if (w == "++" || (!w.empty() && w[0] == kStandInMark)) return true;
    // Words starting with "--" stay visible as flags, and words without a dash need no hiding.
    if (w.size() < 2 || w[0] != '-' || w[1] == '-') return false;
    // What remains starts with a single dash. If ConvertValue reads it as an integer or a double
    // it is hidden as a number; otherwise CLI11 sees it as a short flag.
    const config::Value typed = ConvertValue(w);
    return typed.IfInt() != nullptr || typed.IfDouble() != nullptr;
  }
  std::map<std::string, std::string> originals_;
};

// The refusal of the root's configuration flag on a command without one,
// in the form it was typed.
std::string RootConfigFlagMisplaced(const std::vector<std::string>& args) {
  // The first match in typed order decides the wording. A path attached to the short form is shown
  // with it, as in 'c' in -c/tmp/a.
  for (const std::string& a : args) {
    if (a.starts_with("--config")) return "unknown flag: --config";
    if (a.starts_with("-c")) return fmt::format("unknown shorthand flag: 'c' in {}", a);
  }
  return "unknown flag: --config";
}

// ---- the tree -------------------------------------------------------------

class CommandLine {
 public:
  // Options are kept by reference and must outlive this object. The actions that Build creates
  // capture this, so the object must also stay where it is.
  explicit CommandLine(const CommandLineOptions& options) : options_(options) { Build(); }

  int Run(int argc, char** argv);

 private:
  void Build();
  void Bind(Command& c, CLI::App& app);
  std::vector<Command*> Chain();
  void RestoreWords(Command& c, const StandIns& stand_ins, std::set<std::string*>& restored);
  int PrintFailure(const Command& c, const std::string& message);
  int Help(const std::vector<std::string>& topic);
  // Called when an action runs, not when the tree is built, because the flag is filled only by the
  // parse. An empty value selects the default path.
  std::string ConfigPath() const {
    return config_flag_.empty() ? config::DefaultConfigPath() : config_flag_;
  }

  const CommandLineOptions& options_;
  // The stream pointers in the options are dereferenced without a check, so the caller must set
  // both.
  std::ostream& out() const { return *options_.out; }
  std::ostream& err() const { return *options_.err; }

  std::unique_ptr<Command> root_;
  // Passed to start_agent as it stands, so it is empty when no flag was given. Run also copies it
  // to config_flag_ when the flag was typed before the config group.
  std::string serve_config_path_;  // filled by the root's and serve's flag
  std::string config_flag_;        // the config group's flag
  std::string custom_action_data_;
  // Stays null unless pre-uninstall runs without a registry in the options.
  std::unique_ptr<platform::Registry> host_registry_;
};

// Creates every command once. Actions capture this and read the flag members when called, so
// building the tree before any parsing is fine.
void CommandLine::Build() {
  // Shared by the root and "serve", which is what makes "serve" the default. Without a start_agent
  // callback it returns an error, which Run reports like any other failure.
  auto serve = [this](const std::vector<std::string>&) {
    return options_.start_agent ? options_.start_agent(serve_config_path_, options_.agent_version)
                                : core::Error("no agent to start");
  };

  root_ = NewCommand(
      "kelmoria-agent", "Kelmoria Agent - System monitoring and management (defaults to 'serve')",
      "Kelmoria Agent provides system monitoring, plugin management, \n"
      "and remote administration capabilities for enterprise environments.\n\n"
      "If no command is specified, the 'serve' command will be executed by default.");
  root_->run = serve;
  root_->local_flags.push_back({"config", 'c', kConfigFlagHelp, &serve_config_path_});

  auto serve_cmd = NewCommand("serve", "Start the Kelmoria Agent service",
                              "Start the Kelmoria Agent in service mode. This is the normal\n"
                              "operation mode where the agent runs continuously, managing plugins\n"
                              "and handling remote connections.");
  serve_cmd->args_rule = ArgsRule::kArbitrary;
  serve_cmd->run = serve;
  serve_cmd->local_flags.push_back({"config", 'c', kConfigFlagHelp, &serve_config_path_});
  root_->Add(std::move(serve_cmd));

  auto version = NewCommand("version", "Display version information",
                            "Display the Kelmoria Agent version and build information.");
  version->args_rule = ArgsRule::kArbitrary;
  version->run = [this](const std::vector<std::string>&) {
    out() << "Kelmoria Agent " << options_.agent_version << "\n";
    out() << "Built with " << BuildToolchain() << " " << BuildOs() << "/" << BuildArch() << "\n";
    return core::Error();
  };
  root_->Add(std::move(version));

  auto config = NewCommand("config", "Configuration management commands",
                           "Manage Kelmoria Agent configuration settings.");
  // Persistent, so that get, update, set and delete each accept the flag after their own name as
  // well.
  config->persistent_flags.push_back({"config", 'c', kConfigFlagHelp, &config_flag_});
  // The local pointer was moved into the tree, so further commands are added through the pointer
  // that Add returns.
  Command* group = root_->Add(std::move(config));

  auto get = NewCommand("get [key]", "Get configuration value",
                        "Display the current value of a configuration setting.\n\t\nExamples:\n"
                        "  kelmoria-agent config get agent.heartbeat_interval_seconds\n"
                        "  kelmoria-agent config get agent.plugin_dir");
  get->args_rule = ArgsRule::kExactly;
  get->arg_count = 1;
  get->run = [this](const std::vector<std::string>& args) {
    logging::SetupBootstrapLogging();
    // Indexing args needs no check here: Run has already refused any count other than arg_count.
    // The set and delete actions rely on the same rule.
    return GetConfig(ConfigPath(), args[0], out());
  };
  group->Add(std::move(get));

  auto update =
      NewCommand("update [key=value] [key=value] ...", "Update configuration values",
                 "Update multiple configuration values and save them to the configuration "
                 "file.\n\t\nExamples:\n"
                 "  kelmoria-agent config update agent.heartbeat_interval_seconds=45\n"
                 "  kelmoria-agent config update agent.heartbeat_interval_seconds=45 "
                 "agent.plugin_dir=/opt/plugins\n"
                 "  kelmoria-agent config update agent.heartbeat_interval_seconds=30 "
                 "agent.plugin_start_timeout_seconds=120\n"
                 "  kelmoria-agent config update api_gateway.UEM_HOST=https://api.kelmoria.com "
                 "api_gateway.UEM_DEPLOYMENT_KEY=abc123");
  update->args_rule = ArgsRule::kAtLeast;
  update->arg_count = 1;
  update->run = [this](const std::vector<std::string>& args) {
    logging::SetupBootstrapLogging();
    return UpdateMultipleConfig(ConfigPath(), args, out());
  };
  group->Add(std::move(update));

  auto set = NewCommand(
      "set [key] [value]", "Set configuration value",
      "Set a single configuration value and save it to the configuration file.\n\t\nExamples:\n"
      "  kelmoria-agent config set agent.heartbeat_interval_seconds 45\n"
      "  kelmoria-agent config set api_gateway.UEM_HOST https://api.kelmoria.com");
  set->args_rule = ArgsRule::kExactly;
  set->arg_count = 2;
  set->run = [this](const std::vector<std::string>& args) {
    logging::SetupBootstrapLogging();
    return SetConfig(ConfigPath(), args[0], args[1], out());
  };
  group->Add(std::move(set));

  auto del =
      NewCommand("delete [key]", "Delete configuration key",
                 "Delete a configuration key and save the updated configuration.\n\t\nExamples:\n"
                 "  kelmoria-agent config delete agent.custom_setting\n"
                 "  kelmoria-agent config delete api_gateway.deployment_key");
  del->args_rule = ArgsRule::kExactly;
  del->arg_count = 1;
  del->run = [this](const std::vector<std::string>& args) {
    logging::SetupBootstrapLogging();
    return DeleteConfig(ConfigPath(), args[0], out());
  };
  group->Add(std::move(del));

  auto msi = NewCommand("msi", "MSI installer lifecycle commands (Windows only)",
                        "Commands invoked by WiX custom actions during install and uninstall.");
  msi->persistent_flags.push_back(
      {"custom-action-data", 0,
       "CustomActionData string from WiX SetProperty (semicolon-delimited key=value pairs)",
       &custom_action_data_});
  Command* installer = root_->Add(std::move(msi));

  auto post_install = NewCommand("post-install", "Write initial config from MSI properties");
  post_install->args_rule = ArgsRule::kArbitrary;
  post_install->run = [this](const std::vector<std::string>&) {
    return PostInstall(custom_action_data_, err());
  };
  installer->Add(std::move(post_install));

  auto pre_uninstall =
      NewCommand("pre-uninstall", "Clean up plugins and optionally remove all data");
  pre_uninstall->args_rule = ArgsRule::kArbitrary;
  pre_uninstall->run = [this](const std::vector<std::string>&) {
    platform::Registry* registry = options_.registry;
    // A registry from the options wins. Otherwise the host's is created and kept in a member, so
    // that it outlives the raw pointer used for the call.
    if (registry == nullptr) {
      host_registry_ = platform::HostRegistry();
      registry = host_registry_.get();
    }
    return PreUninstall(custom_action_data_, *registry, err());
  };
  installer->Add(std::move(pre_uninstall));

  auto help = NewCommand("help [command]", "Help about any command",
                         "Help provides help for any command in the application.\n"
                         "Simply type kelmoria-agent help [path to command] for full details.");
  // This command has no action; Run recognises it by this mark and passes its arguments to Help.
  help->is_help_command = true;
  help->args_rule = ArgsRule::kArbitrary;
  root_->Add(std::move(help));
}

// Mirrors a command and everything below it into CLI11. CLI11 keeps references to help_requested,
// positionals and the flag strings, so the tree must not change between this call and the end of
// the parse.
void CommandLine::Bind(Command& c, CLI::App& app) {
  c.app = &app;
  // Help, extras and errors are ours: CLI11 only splits the words.
  app.set_help_flag();
  app.allow_extras();
  // One command per level: a later command name is an argument
  // ("config set mode get"), not a second command.
  app.require_subcommand(0, 1);
  app.add_flag("-h,--help", c.help_requested);
  std::vector<const Flag*> flags;
  for (const Flag& f : c.local_flags) flags.push_back(&f);
  for (const Flag& f : c.persistent_flags) flags.push_back(&f);
  // Inherited flags are declared again on each command rather than reached
  // through CLI11's fallthrough, which would also let a parent's command
  // names interrupt this command's arguments.
  for (const Flag* f : c.InheritedFlags()) flags.push_back(f);
  for (const Flag* f : flags) {
    std::string spec =
        f->shorthand ? fmt::format("-{},--{}", f->shorthand, f->name) : "--" + f->name;
    // A flag given again replaces the earlier value, as on common command
    // lines (a wrapper adds its own path after the user's).
    c.options[f->name] =
        app.add_option(spec, *f->value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // Takes any number of words, which leaves the count checks and their messages to Run.
  app.add_option("args", c.positionals);
  for (auto& child : c.children) Bind(*child, *app.add_subcommand(child->Name()));
}

// Follows the parsed subcommands from the root down; "config get k" gives root, config, get. Bind
// allows one subcommand per level, so there is at most one to follow. After a failed parse the
// result reaches as far as CLI11 got, and that command's usage is shown.
std::vector<Command*> CommandLine::Chain() {
  std::vector<Command*> chain{root_.get()};
  for (;;) {
    Command* current = chain.back();
    Command* next = nullptr;
    for (auto& child : current->children) {
      if (child->app->parsed()) next = child.get();
    }
    if (next == nullptr) return chain;
    chain.push_back(next);
  }
}

// Visits the whole tree, not just the commands that were named. The restored set is shared across
// the recursion so that it covers strings used by more than one command.
void CommandLine::RestoreWords(Command& c, const StandIns& stand_ins,
                               std::set<std::string*>& restored) {
  for (std::string& p : c.positionals) stand_ins.Restore(p);
  // The root and "serve" share one value: put it back once.
  for (std::vector<Flag>* flags : {&c.local_flags, &c.persistent_flags}) {
    for (Flag& f : *flags) {
      // A second pass could change a value again. If the mark followed by 0 stands for "-5", and
      // the user typed that very text as a path, restoring twice would turn the path into "-5".
      if (restored.insert(f.value).second) stand_ins.Restore(*f.value);
    }
  }
  for (auto& child : c.children) RestoreWords(*child, stand_ins, restored);
}

// Returns the exit code, so that callers can report and leave in one statement.
int CommandLine::PrintFailure(const Command& c, const std::string& message) {
  err() << "Error: " << message << "\n" << UsageString(c) << "\n";
  return 1;
}

// Descends as long as the words name commands and shows help for the last match. "help config
// nope" therefore shows the help of "config"; only a first word that matches nothing is an unknown
// topic. Both outcomes return 0, but the unknown topic goes to the error stream.
int CommandLine::Help(const std::vector<std::string>& topic) {
  const Command* target = root_.get();
  size_t used = 0;
  while (used < topic.size()) {
    const Command* next = target->Child(topic[used]);
    if (next == nullptr) break;
    target = next;
    ++used;
  }
  if (target == root_.get() && used < topic.size()) {
    std::string shown;
    for (const std::string& t : topic) shown += (shown.empty() ? "`" : " `") + t + "`";
    err() << "Unknown help topic [" << shown << "]\n" << UsageString(*root_);
    return 0;
  }
  out() << HelpString(*target);
  return 0;
}

int CommandLine::Run(int argc, char** argv) {
  CLI::App app("", root_->Name());
  Bind(*root_, app);

  // Skips the program name if there is one; with argc at 0 the range is simply empty.
  SplitWords words =
      SplitAtTerminator(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  const std::vector<std::string>& args = words.before;
  StandIns stand_ins;
  std::vector<std::string> shown = stand_ins.Hide(args);
  std::reverse(shown.begin(), shown.end());  // CLI11 takes the words last first

  try {
    app.parse(shown);
  } catch (const CLI::ParseError& e) {
    std::vector<Command*> chain = Chain();
    // ArgumentMismatch is reworded as a flag lacking its value; other parse errors keep CLI11's
    // text.
    std::string message =
        e.get_name() == "ArgumentMismatch" ? FlagNeedsArgument(e, args) : e.what();
    return PrintFailure(*chain.back(), message);
  }
  std::set<std::string*> restored;
  RestoreWords(*root_, stand_ins, restored);

  std::vector<Command*> chain = Chain();
  std::vector<std::string>& last_positionals = chain.back()->positionals;
  // Joins them to the deepest command, where they count like other arguments: "config set k -- -x"
  // satisfies the two that "set" needs.
  last_positionals.insert(last_positionals.end(), words.after.begin(), words.after.end());
  // The root takes no arguments, so any word left there is an unknown command, even one after
  // "--". This comes before the flag and help checks, so "foo --help" is refused too.
  if (!root_->positionals.empty()) {
    const std::string& word = root_->positionals.front();
    err() << "Error: "
          << fmt::format("unknown command {} for {}{}", config::Quote(word),
                         config::Quote(root_->Path()), Suggestions(*root_, word))
          << "\n"
          << "Run '" << root_->Path() << " --help' for usage.\n";
    return 1;
  }
  // Words after a group (and before one of its commands) end the walk at
  // the group, which then shows its help.
  for (size_t i = 1; i + 1 < chain.size(); ++i) {
    if (!chain[i]->positionals.empty()) {
      chain.resize(i + 1);
      break;
    }
  }
  Command& target = *chain.back();

  std::vector<std::string> unmatched;
  for (const Command* c : chain) {
    // Each app reports only its own leftovers, so every level on the path is asked, parents first.
    for (const std::string& t : c->app->remaining()) unmatched.push_back(t);
  }
  if (std::optional<std::string> unknown = UnknownFlag(unmatched))
    return PrintFailure(target, *unknown);

  // Flags belong to the command that runs, wherever they stand: the
  // root's path typed before "config get" is that command's path, and one
  // typed before a command without the flag is refused, never ignored.
  if (&target != root_.get() && root_->options.at("config")->count() > 0) {
    // Commands such as "version" or those under "msi" have no such flag, so "-c a version" fails
    // here.
    if (target.options.count("config") == 0)
      return PrintFailure(target, RootConfigFlagMisplaced(args));
    // Counts how often the flag was given below the root. The at() lookup holds because a target
    // with this flag is "serve", "config" or a command under "config", and every level down to it
    // has the flag.
    size_t given_below = 0;
    for (size_t i = 1; i < chain.size(); ++i)
      given_below += chain[i]->options.at("config")->count();
    // A path given closer to the command wins: "-c a config get k" uses a, while "-c a config -c b
    // get k" keeps b. "serve" needs no copy, as it shares the root's string.
    if (given_below == 0 && chain[1]->Name() == "config") config_flag_ = serve_config_path_;
  }

  // Comes before the argument count check, so "config get --help" works without a key, but after
  // the flag checks, so a wrong flag is still reported.
  if (target.help_requested) {
    out() << HelpString(target);
    return 0;
  }
  if (target.is_help_command) return Help(target.positionals);
  if (!target.Runnable()) {
    out() << HelpString(target);
    return 0;
  }

  const size_t received = target.positionals.size();
  // "config set a" ends here with "accepts 2 arg(s), received 1".
  if (target.args_rule == ArgsRule::kExactly && received != target.arg_count) {
    return PrintFailure(target,
                        fmt::format("accepts {} arg(s), received {}", target.arg_count, received));
  }
  if (target.args_rule == ArgsRule::kAtLeast && received < target.arg_count) {
    return PrintFailure(target, fmt::format("requires at least {} arg(s), only received {}",
                                            target.arg_count, received));
  }

  // An error that converts to true means the action failed; its message is printed along with the
  // target's usage.
  if (core::Error run_err = target.run(target.positionals))
    return PrintFailure(target, run_err.Message());
  return 0;
}

}  // namespace

// Clang is tested first because it also defines __GNUC__ and would otherwise be reported as gcc.
std::string BuildToolchain() {
#if defined(__clang__)
  // Clang's version text ends in a space when no vendor text follows it.
  std::string version = __clang_version__;
  while (!version.empty() && version.back() == ' ') version.pop_back();
  return "clang " + version;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#elif defined(_MSC_VER)
  return "msvc " + std::to_string(_MSC_FULL_VER);
#else
  return "unknown compiler";
#endif
}

// Chosen when compiling, so it names the system the program was built for. BuildArch works the
// same way.
std::string BuildOs() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

// Building the tree is inside the try block too, so a standard exception from there, from the
// parse handling or from an action becomes one error line and exit code 1, without usage text.
int RunCommandLine(int argc, char** argv, const CommandLineOptions& options) {
  try {
    CommandLine line(options);
    return line.Run(argc, argv);
  } catch (const std::exception& e) {
    *options.err << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kelmoria::commands
