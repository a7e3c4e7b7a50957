/*
 * Turns the command line into a FlagResult with no side effects. parseFlags calls parseOne once
 * per argument, starting at index 1, and the Parser holds the cursor and the last -U and -u
 * values. Help and errors become an exit result that carries the usage text, with status 0 for
 * help and 2 for errors.
 */
#include "ui/flags.h"

#include <optional>

namespace kvn {
namespace {

struct Parser {
  const std::vector<std::string>& argv;
  size_t next = 1;
  // A repeated flag overwrites its earlier value.
  std::string U, u;
};

enum class Step { more, done, help, failed };

FlagResult fail(const std::string& prog, const std::string& message) {
  return {FlagResult::Action::exit, {}, 2, message + "\n" + flagUsage(prog)};
}

// One argument: sets a flag, or ends parsing, or fails with *message.
Step parseOne(Parser& p, std::string& message) {
  if (p.next >= p.argv.size()) return Step::done;
  const std::string& s = p.argv[p.next];
  // A lone "-" or a word without a leading dash ends parsing and is left unconsumed.
  if (s.size() < 2 || s[0] != '-') return Step::done;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++p.next;
      return Step::done;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms like "---x", "-=v" and "--=v".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    message = "bad flag syntax: " + s;
    return Step::failed;
  }
  ++p.next;
  std::optional<std::string> value;
  // An inline value may be empty: "-U=" leaves U empty, which parseFlags treats as unset.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  std::string* target = name == "U" ? &p.U : name == "u" ? &p.u : nullptr;
  if (!target) {
    if (name == "h" || name == "help") return Step::help;
    message = "flag provided but not defined: -" + name;
    return Step::failed;
  }
  if (!value) {
    if (p.next >= p.argv.size()) {
      message = "flag needs an argument: -" + name;
      return Step::failed;
    }
    // The next argument is taken as it is, so "-U -u" sets U to "-u".
    value = p.argv[p.next++];
  }
  *target = *value;
  return Step::more;
}

}  // namespace

std::string flagUsage(const std::string& progPath) {
  return "Usage of " + progPath +
         ":\n"
         "  -U string\n"
         "    \tfile to update\n"
         "  -u string\n"
         "    \tupdate done\n";
}

FlagResult parseFlags(const std::vector<std::string>& argv) {
  const std::string prog = argv.empty() ? std::string() : argv[0];
  Parser p{argv, 1, {}, {}};
  std::string message;
  for (;;) {
    switch (parseOne(p, message)) {
      case Step::more:
        continue;
      case Step::help:
        return {FlagResult::Action::exit, {}, 0, flagUsage(prog)};
      case Step::failed:
        return fail(prog, message);
      case Step::done:
        break;
    }
    break;
  }
  // -U wins when both are given.
  if (!p.U.empty()) return {FlagResult::Action::updateFile, p.U, 0, {}};
  if (!p.u.empty()) return {FlagResult::Action::updateDone, p.u, 0, {}};
  return {};
}

}  // namespace kvn
