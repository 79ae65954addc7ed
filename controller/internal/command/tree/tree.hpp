#pragma once
// A small command tree: sub-commands, persistent and local flags, argument
// rules, pre-run and run hooks, help as a command and a flag, and a version
// flag. Written here so that its texts and hook order are exactly ours.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/errors/error.hpp"

namespace mirro::command::tree {

class Command;
using Args = std::vector<std::string>;
using Hook = std::function<Error(Command&, const Args&)>;

struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  bool isBool = false;
  std::string defaultText;
  bool* boolValue = nullptr;
  std::string* textValue = nullptr;
  bool changed = false;
  // Where the value is kept when the caller gives no variable for it.
  bool ownBool = false;
  std::string ownText;

  bool Bool() const { return boolValue && *boolValue; }
  std::string Text() const { return textValue ? *textValue : std::string(); }
};

class Command {
 public:
  std::string use;
  std::string shortDesc;
  std::string longDesc;
  std::string example;
  std::string version;  // root only: enables the version flag
  bool hidden = false;
  Hook args;              // argument rule; none accepts anything
  Hook persistentPreRun;  // runs for this command and all below it
  Hook preRun;
  Hook run;  // none: the command prints its help

  Command* AddCommand(std::unique_ptr<Command> child);
  // target none: the flag keeps its value itself (LookupFlag reads it).
  void BoolFlag(bool* target, std::string name, std::string shorthand, bool def, std::string usage,
                bool persistent = false);
  void TextFlag(std::string* target, std::string name, std::string shorthand, std::string def, std::string usage);
  // The flag of that name this command takes (its own or inherited); none
  // when it takes no such flag.
  const Flag* LookupFlag(const std::string& name);

  Command& Root();
  std::string CommandPath() const;
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* Find(const std::string& name) const;

  // The run's context (its cancellation and the values its hooks store)
  // lives on the root, shared by every hook; a hook that stores a value
  // sets the context derived with it.
  const context::Context& Context() { return Root().ctx_; }
  void SetContext(context::Context ctx) { Root().ctx_ = std::move(ctx); }

  std::vector<Flag*> AllFlags();
  std::string UsageText();
  std::string HelpText();

  // Parses argv (without the program name), runs the selected command and
  // reports a failure as "Error: ..." plus usage on standard error.
  Error Execute(const Args& argv, context::Context ctx);

 private:
  friend struct Parser;
  std::vector<Flag*> InheritedFlags();

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> localFlags_;
  std::vector<std::unique_ptr<Flag>> persistentFlags_;
  bool helpFlag_ = false;
  bool versionFlag_ = false;
  context::Context ctx_ = context::Context::Background();
};

// Argument rules.
Hook ExactArgs(int n);
Hook MaximumNArgs(int n);
Hook NoArgs();

}  // namespace mirro::command::tree
