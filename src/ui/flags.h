#pragma once
#include <string>
#include <vector>

namespace kvn {

// What the command line asks of the start-up task.
struct FlagResult {
  enum class Action {
    updateCheck,  // no flag: run the update check
    updateFile,   // -U path: replace the installed program at path
    updateDone,   // -u path: delete the old copy at path, tell the user
    exit,         // write stderrText and end with status
  };
  Action action = Action::updateCheck;
  std::string path;
  int status = 0;
  std::string stderrText;
};

// The usage text for the program at progPath.
std::string flagUsage(const std::string& progPath);

// Parses -U and -u from argv (argv[0] is the program's path) in the usual
// single-dash style. Pure: the caller writes stderrText and exits.
FlagResult parseFlags(const std::vector<std::string>& argv);

}  // namespace kvn
