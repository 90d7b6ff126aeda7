# bench_memory: the server's RSS after many large answers over HTTP (built on request).
add_executable(bench_memory EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp)
target_link_libraries(bench_memory PRIVATE kr_fake_forge Boost::boost nlohmann_json::nlohmann_json Threads::Threads)
