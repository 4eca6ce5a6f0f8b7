/*
 * Prepares the process, which later threads rely on, then runs the application.
 */
#include "app/setup.hpp"

int main() {
  kavrin::prepare_process();
  return kavrin::run();
}
