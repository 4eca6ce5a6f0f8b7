# The sanitizers' run-time options for `make test-asan` and `make test-tsan` (sourced before ctest).
# A finding ends the process with a failure, so ctest counts it; the suppressions name only faults
# inside the libraries we link, each with its reason in the file.

here=${KAVRIN_SAN_DIR:?the folder of these files}
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$here/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tsan.supp"
