# bench_http: concurrent MCP sessions against a running kestrune (built on request).
add_executable(bench_http EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
target_link_libraries(bench_http PRIVATE kr_fake_forge Boost::boost nlohmann_json::nlohmann_json Threads::Threads)
