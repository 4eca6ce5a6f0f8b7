// `run`: assembles the application on the desktop shell.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "files/drag_out.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "commands/dispatch.hpp"
#include "shell/drag_out.hpp"
#include "shell/shell.hpp"
#include "terminal/terminal.hpp"

namespace kavrin {

namespace {

void on_second_instance(shell::ShellApp& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  // The second launch's arguments and folder are not used: the running window just comes back.
  app.unminimize("main");
  app.set_focus("main");
}

// Once the window's loop has ended: every session and terminal is closed and the events are muted,
// while the runtime still runs; the shell then stops the runtime.
void on_exit(shell::ShellApp& app) {
  auto state = app.state();
  if (!state) return;
  Runtime::get().block_on(exit_cleanup(state));
}

shell::Context build_context_on_big_stack() {
  struct Job {
    shell::Context ctx;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t th;
  auto body = [](void* p) -> void* {
    static_cast<Job*>(p)->ctx = shell::build_context();
    return nullptr;
  };
  if (pthread_create(&th, &attr, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(th, nullptr);
  return job.ctx;
}

}  // namespace

int run() {
  static Runtime runtime;
  Runtime::install(&runtime);
  try {
    log::init(resolve_app_paths().log_dir);
  } catch (const std::exception&) {
    log::init({});
  }

  drag_out::install(&shell::drag_out_files);
  void (*delivered)(const Json&) = &terminal_output_delivered;
  shell::install_output_hooks({&terminal_flow_enable, delivered});
  shell::Builder builder;
  for (const char* id : {"single-instance", "log", "store", "dialog", "os", "opener", "updater", "notification",
                         "window-state", "process"}) {
    builder.plugin(id);
  }
  builder.on_second_instance(on_second_instance);
  builder.setup([](shell::ShellApp& app) { app.manage(setup_app(app.handle())); });
  builder.on_exit(on_exit);
  builder.invoke_handler([](shell::ShellApp& app, std::string_view name, Json payload,
                            std::shared_ptr<commands::Reply> reply, void* window, bool bytes) {
    commands::Host host{[&app] { return app.state(); }, window, window != nullptr};
    return commands::dispatch_command(name, std::move(payload), std::move(reply), host, bytes);
  });

  shell::Context ctx = build_context_on_big_stack();
  return builder.run(std::move(ctx));
}

}  // namespace kavrin
