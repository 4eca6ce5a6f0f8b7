# Read by ctest after the discovered gtest cases are defined (CMakeLists.txt adds it to the
# directory's TEST_INCLUDE_FILES). The suites that use one machine-wide server take that server's
# lock, so their processes never overlap: PostgreSQL's cluster 15/main, Redis on its default port and
# the system nginx. The names are those of the file locks the helpers take themselves
# (resource_lock.hpp), which also keep concurrent window test files and other checkouts apart.
foreach(kv_test IN LISTS kavrin_tests_TESTS)
  if(kv_test MATCHES "(^|/)PostgresIpc\\.")
    set_tests_properties("${kv_test}" PROPERTIES RESOURCE_LOCK postgres-cluster-15-main)
  elseif(kv_test MATCHES "(^|/)RedisIpc\\.")
    set_tests_properties("${kv_test}" PROPERTIES RESOURCE_LOCK redis-default-port)
  elseif(kv_test MATCHES "(^|/)NginxIpc\\.")
    set_tests_properties("${kv_test}" PROPERTIES RESOURCE_LOCK nginx-tests)
  endif()
endforeach()
