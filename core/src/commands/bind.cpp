// Where each subsystem attaches its command bodies and record decoders. A command without a binding
// answers that it is not available in this build.
#include "commands/dispatch.hpp"

namespace kavrin::commands {

void bind_core(Binder& b);  // commands/core.cpp
void bind_ssh(Binder& b);   // commands/ssh.cpp
void bind_vault(Binder& b);  // commands/vault.cpp
void bind_local(Binder& b);  // commands/local_files.cpp
void bind_terminal(Binder& b);  // commands/terminal.cpp
void bind_forward(Binder& b);   // commands/forward.cpp
void bind_files(Binder& b);  // commands/remote_files.cpp
void bind_transfer(Binder& b);  // commands/transfer.cpp
void bind_services(Binder& b);  // commands/services.cpp
void bind_import(Binder& b);    // commands/import.cpp
void bind_git(Binder& b);       // commands/git.cpp
void bind_deploy(Binder& b);    // commands/deploy.cpp
void bind_web(Binder& b);       // commands/web.cpp
void bind_data(Binder& b);      // commands/data.cpp
void bind_metrics(Binder& b);   // commands/metrics.cpp
void bind_recipes(Binder& b);   // commands/recipes.cpp

void bind_all(Binder& b) {
  bind_core(b);
  bind_ssh(b);
  bind_vault(b);
  bind_local(b);
  bind_terminal(b);
  bind_forward(b);
  bind_files(b);
  bind_transfer(b);
  bind_services(b);
  bind_import(b);
  bind_git(b);
  bind_deploy(b);
  bind_web(b);
  bind_data(b);
  bind_metrics(b);
  bind_recipes(b);
}

}  // namespace kavrin::commands
