# bench_calls: sequential get_repo calls over stdio against an in-process fake forge,
# set against a libcurl request on a kept handle (built on request).
add_executable(bench_calls EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/calls_bench.cpp)
target_link_libraries(bench_calls PRIVATE kr_fake_forge kr_support nlohmann_json::nlohmann_json Threads::Threads)
