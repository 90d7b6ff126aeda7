# bench_keys: the cost of a call's read of keys.json, with and without links on its way
# (built on request).
add_executable(bench_keys EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/keys_bench.cpp)
target_link_libraries(bench_keys PRIVATE kr_pallo_client)
