/*
 * Finds the command that a list of arguments names, parses its flags and runs its hooks. Execute
 * first walks the tree with FindTarget, which leaves flags and plain words in their order for the
 * Parser. Help and version are answered next, then come the argument rule, the nearest persistent
 * pre-run, the command's own pre-run and its run, and the first error ends the sequence. Parsed
 * flag values and the help and version marks live in the tree and Execute does not reset them, so
 * they carry over to a second run on the same tree.
 */
#include "internal/command/tree/tree.hpp"

#include <algorithm>
#include <cstdio>

#include "internal/text/text.hpp"

namespace mirro::command::tree {
namespace {

// Flushed on every call, so help on stdout and errors on stderr appear in the order they were
// written.
void Out(const std::string& text, FILE* stream = stdout) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

// Text that fills or exceeds the width still gets one space, so it never runs into the next
// column.
std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// Two passes: the widest left part must be known before a row can be padded. With "  -h, --help"
// (12) and "      --version" (15), both usage texts start after 18 characters. The six leading
// spaces stand in for "  -h, ".
std::string FlagLines(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, const Flag*>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (!f->isBool) left += " string";
    width = std::max(width, left.size());
    rows.emplace_back(left, f);
  }
  std::string out;
  for (const auto& [left, f] : rows) {
    out += Pad(left, width + 3) + f->usage;
    if (!f->isBool) out += " (default \"" + f->defaultText + "\")";
    out += "\n";
  }
  return out;
}

bool Visible(const Command& c) { return !c.hidden; }

}  // namespace

// The child keeps a raw pointer to this command, which therefore must not move once it has
// children. This command owns the child, and the returned pointer is valid as long as it does.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

void Command::BoolFlag(bool* target, std::string name, std::string shorthand, bool def, std::string usage,
                       bool persistent) {
  auto f = std::make_unique<Flag>(Flag{std::move(name), std::move(shorthand), std::move(usage), true,
                                       def ? "true" : "false", target, nullptr, false});
  // Without a target the flag stores its value in itself; the pointer stays good because the Flag
  // sits on the heap and does not move when the list grows.
  if (!f->boolValue) f->boolValue = &f->ownBool;
  *f->boolValue = def;
  (persistent ? persistentFlags_ : localFlags_).push_back(std::move(f));
}

void Command::TextFlag(std::string* target, std::string name, std::string shorthand, std::string def,
                       std::string usage) {
  // def is copied here, not moved, because it is needed again as the starting value.
  auto f = std::make_unique<Flag>(
      Flag{std::move(name), std::move(shorthand), std::move(usage), false, def, nullptr, target, false});
  if (!f->textValue) f->textValue = &f->ownText;
  *f->textValue = def;
  localFlags_.push_back(std::move(f));
}

const Flag* Command::LookupFlag(const std::string& name) {
  for (const Flag* f : AllFlags())
    if (f->name == name) return f;
  return nullptr;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + use : use; }

Command* Command::Find(const std::string& name) const {
  for (const auto& c : children_)
    if (c->use == name) return c.get();
  return nullptr;
}

// Nearest ancestor first, and only persistent flags; a parent's local flags stay its own.
std::vector<Flag*> Command::InheritedFlags() {
  std::vector<Flag*> out;
  for (Command* c = parent_; c; c = c->parent_)
    for (auto& f : c->persistentFlags_) out.push_back(f.get());
  return out;
}

// The order decides lookups, which take the first match: a command's own flag hides an inherited
// one of the same name.
std::vector<Flag*> Command::AllFlags() {
  std::vector<Flag*> out;
  for (auto& f : localFlags_) out.push_back(f.get());
  for (auto& f : persistentFlags_) out.push_back(f.get());
  for (Flag* f : InheritedFlags()) out.push_back(f);
  return out;
}

std::string Command::UsageText() {
  std::string out = "Usage:\n";
  if (run) out += "  " + CommandPath() + " [flags]\n";
  const bool hasChildren = std::any_of(children_.begin(), children_.end(), [](const auto& c) { return Visible(*c); });
  if (hasChildren) out += "  " + CommandPath() + " [command]\n";
  if (!example.empty()) out += "\nExamples:\n  " + example + "\n";
  if (hasChildren) {
    std::vector<Command*> list;
    for (auto& c : children_)
      if (Visible(*c)) list.push_back(c.get());
    std::sort(list.begin(), list.end(), [](Command* a, Command* b) { return a->use < b->use; });
    out += "\nAvailable Commands:\n";
    for (Command* c : list) out += "  " + Pad(c->use, 12) + c->shortDesc + "\n";
  }
  std::vector<Flag*> local;
  for (auto& f : localFlags_) local.push_back(f.get());
  for (auto& f : persistentFlags_) local.push_back(f.get());
  // Help and version are not in the flag lists, so rows are made up for them here; they need to
  // live only until FlagLines has returned its text.
  Flag help{"help", "h", "help for " + use, true, "false", nullptr, nullptr, false};
  local.push_back(&help);
  Flag ver{"version", "", "version for " + use, true, "false", nullptr, nullptr, false};
  if (!version.empty()) local.push_back(&ver);
  out += "\nFlags:\n" + FlagLines(local);
  if (auto inherited = InheritedFlags(); !inherited.empty()) out += "\nGlobal Flags:\n" + FlagLines(inherited);
  if (hasChildren) out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string Command::HelpText() {
  const std::string& desc = longDesc.empty() ? shortDesc : longDesc;
  return (desc.empty() ? "" : desc + "\n\n") + UsageText();
}

struct Parser {
  Command& target;
  Args positional;

  Flag* Lookup(const std::string& name, bool shorthand) {
    for (Flag* f : target.AllFlags())
      if ((shorthand ? f->shorthand : f->name) == name) return f;
    return nullptr;
  }

  // Only a bool flag can refuse a value; a text flag takes anything, even an empty string.
  Error Set(Flag* f, const std::string& value) {
    f->changed = true;
    if (f->textValue) {
      *f->textValue = value;
      return {};
    }
    if (value == "true" || value == "1" || value == "t" || value == "TRUE" || value == "True") *f->boolValue = true;
    else if (value == "false" || value == "0" || value == "f" || value == "FALSE" || value == "False")
      *f->boolValue = false;
    else
      return Errorf("invalid argument %q for %q flag: strconv.ParseBool: parsing %q: invalid syntax", value,
                    "--" + f->name, value);
    return {};
  }

  // Built-in flags live outside the flag lists so they never show twice.
  bool Builtin(const std::string& name, bool shorthand) {
    if ((shorthand && name == "h") || (!shorthand && name == "help")) return target.helpFlag_ = true;
    // A command without a version does not know --version, which then goes through the ordinary
    // lookup.
    if (!shorthand && name == "version" && !target.version.empty()) return target.versionFlag_ = true;
    return false;
  }

  Error Parse(const Args& tokens) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      if (t == "--") {
        positional.insert(positional.end(), tokens.begin() + static_cast<long>(i) + 1, tokens.end());
        break;
      }
      if (t.size() > 2 && t.starts_with("--")) {
        const auto eq = t.find('=');
        // For "--port=80" the '=' is at 6, so the name is the 4 characters from 2 and the value
        // starts at 7.
        const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (eq == std::string::npos && Builtin(name, false)) continue;
        Flag* f = Lookup(name, false);
        if (!f) return Errorf("unknown flag: --%s", name);
        if (eq != std::string::npos) {
          if (auto e = Set(f, t.substr(eq + 1))) return e;
        } else if (f->isBool) {
          // The result of Set can be dropped here and in the calls below: "true" parses for a bool
          // flag, and a text flag accepts every value.
          Set(f, "true");
        } else if (i + 1 < tokens.size()) {
          Set(f, tokens[++i]);
        } else {
          return Errorf("flag needs an argument: --%s", name);
        }
        continue;
      }
      // A lone "-" is not a flag and ends up among the positional arguments.
      if (t.size() > 1 && t[0] == '-') {
        for (size_t k = 1; k < t.size(); ++k) {
          const std::string letter(1, t[k]);
          if (Builtin(letter, true)) continue;
          Flag* f = Lookup(letter, true);
          if (!f) return Errorf("unknown shorthand flag: '%s' in %s", letter, t);
          if (f->isBool) {
            Set(f, "true");
            continue;
          }
          // A text flag takes the rest of its cluster. With a bool v and a text p, "-vp80" and
          // "-vp=80" both set p to "80"; with "-vp" the next token is the value.
          if (k + 1 < t.size()) Set(f, t.substr(k + (t[k + 1] == '=' ? 2 : 1)));
          else if (i + 1 < tokens.size()) Set(f, tokens[++i]);
          else return Errorf("flag needs an argument: '%s' in -%s", letter, letter);
          break;
        }
        continue;
      }
      positional.push_back(t);
    }
    return {};
  }
};

// Walks the non-flag tokens down the tree; a value that follows a text flag
// is never taken for a command name. Everything not used to descend is
// handed to the flag parser of the command found.
static Command& FindTarget(Command& root, const Args& argv, Args& rest) {
  Command* current = &root;
  bool positionalSeen = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& t = argv[i];
    if (t == "--") {
      // The "--" itself is passed on, so the parser also knows that everything after it is
      // positional.
      rest.insert(rest.end(), argv.begin() + static_cast<long>(i), argv.end());
      break;
    }
    if (t.size() > 1 && t[0] == '-') {
      rest.push_back(t);
      if (t.find('=') == std::string::npos && i + 1 < argv.size()) {
        const bool longForm = t.starts_with("--");
        const std::string name = longForm ? t.substr(2) : t.substr(t.size() - 1);
        // Looked up on the command reached so far, so a command's own text flag protects its value
        // only when it comes after that command's name.
        for (Flag* f : current->AllFlags())
          if (!f->isBool && (longForm ? f->name == name : (f->shorthand == name && t.size() == 2))) {
            rest.push_back(argv[++i]);
            break;
          }
      }
      continue;
    }
    // After the first word that is no command, later words are not matched either: "x open" stays
    // at the root, and the error names "x".
    if (!positionalSeen)
      if (Command* child = current->Find(t)) {
        current = child;
        continue;
      }
    positionalSeen = true;
    rest.push_back(t);
  }
  return *current;
}

Error Command::Execute(const Args& argvIn, context::Context ctx) {
  SetContext(std::move(ctx));
  Args argv = argvIn;
  // "help [command...]" shows the help of that command.
  bool helpCommand = false;
  // A child that is itself called "help" takes precedence over this built-in word.
  if (!argv.empty() && argv[0] == "help" && !Find("help")) {
    helpCommand = true;
    argv.erase(argv.begin());
  }
  Args rest;
  Command& target = FindTarget(*this, argv, rest);
  auto fail = [&](Command& cmd, const Error& err) {
    // Only the printed copy is escaped, as it may echo arguments; the caller gets the error
    // unchanged.
    Out("Error: " + text::EscapeControl(err.Text()) + "\n" + cmd.UsageText(), stderr);
    return err;
  };
  // rest is not parsed in this case, so leftover flags or words cannot make help fail.
  if (helpCommand) {
    Out(target.HelpText());
    return {};
  }
  Parser parser{target, {}};
  if (auto e = parser.Parse(rest)) return fail(target, e);
  // Answered before the argument rule, so "open --help" works without a path.
  if (target.helpFlag_) {
    Out(target.HelpText());
    return {};
  }
  if (target.versionFlag_) {
    Out(target.use + " version " + target.version + "\n");
    return {};
  }
  const Args& args = parser.positional;
  if (&target == this && !children_.empty() && !args.empty())
    return fail(target, Errorf("unknown command %q for %q", args[0], CommandPath()));
  // A command with no run only groups others: alone it shows its help and succeeds, while a stray
  // word is reported as an unknown command.
  if (!target.run) {
    if (!args.empty() && !target.children_.empty())
      return fail(target, Errorf("unknown command %q for %q", args[0], target.CommandPath()));
    Out(target.HelpText());
    return {};
  }
  // Checked before any pre-run, so refused arguments cause no setup work.
  if (target.args)
    if (auto e = target.args(target, args)) return fail(target, e);
  // Only the nearest persistent pre-run is used, the target's own included; it hides those further
  // up and receives the target, not the command that defines it.
  for (Command* c = &target; c; c = c->parent_)
    if (c->persistentPreRun) {
      if (auto e = c->persistentPreRun(target, args)) return fail(target, e);
      break;
    }
  // Runs after the persistent one, so it can build on what that stored.
  if (target.preRun)
    if (auto e = target.preRun(target, args)) return fail(target, e);
  if (auto e = target.run(target, args)) return fail(target, e);
  return {};
}

Hook ExactArgs(int n) {
  return [n](Command&, const Args& a) -> Error {
    if (static_cast<int>(a.size()) != n) return Errorf("accepts %d arg(s), received %d", n, a.size());
    return {};
  };
}

Hook MaximumNArgs(int n) {
  return [n](Command&, const Args& a) -> Error {
    if (static_cast<int>(a.size()) > n) return Errorf("accepts at most %d arg(s), received %d", n, a.size());
    return {};
  };
}

// A surplus word is reported as an unknown command, under the full path of the command that
// received it.
Hook NoArgs() {
  return [](Command& c, const Args& a) -> Error {
    if (!a.empty()) return Errorf("unknown command %q for %q", a[0], c.CommandPath());
    return {};
  };
}

}  // namespace mirro::command::tree
