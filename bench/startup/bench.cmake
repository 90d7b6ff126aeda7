# bench_table: cost of registering a 158-tool table and rendering its tools/list answer
# (built on request).
add_executable(bench_table EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/table_bench.cpp)
target_link_libraries(bench_table PRIVATE kr_server)
