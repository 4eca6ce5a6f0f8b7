// Replacing a file on the server with bytes sent on standard input: the one way unit files, site
// files and other configuration are written. The bytes go to a sibling in the same folder (owner
// and mode of the file it replaces; `new_mode` for a new file), which is then renamed over the file,
// so a reader sees the old file or the new one, whole, however the step ends. A symbolic link is
// followed to the file it names. No size limit but the server's disk.
#pragma once
#include <string>

#include "remote/step.hpp"

namespace kavrin::remote {

struct Replacement {
  std::string path;
  std::string contents;
  bool make_dir = false;        // make the file's folder first
  std::string new_mode = "644";  // octal
  // Shell text run before anything is written (a guard that may exit); fixed text and P only.
  std::string before;
  // Shell text run once the file is in place (e.g. a test and reload); only fixed text and the
  // variable P (the path written).
  std::string then;
  // The words before a failure's reason: "Could not write unit file".
  std::string failure_prefix;
};

// Runs the replacement as the options say (their input is replaced by the contents). A connection
// lost or a limit reached before the server said how the step ended answers CoreError invalid: the
// file may or may not have been replaced. Any other end is a result for the caller to judge.
Task<StepResult> replace_file(SshSession& session, Replacement r, StepOptions options);

}  // namespace kavrin::remote
