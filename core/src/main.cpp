/*
 * Prepares the process, then returns the result of run() as exit code.
 */
#include "lib.hpp"

int main() {
  kavrin::prepare_process();
  return kavrin::run();
}
