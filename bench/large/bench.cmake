# bench_large: one large forge list answered end to end over stdio (built on request).
add_executable(bench_large EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/large_bench.cpp)
target_link_libraries(bench_large PRIVATE kr_fake_forge nlohmann_json::nlohmann_json Threads::Threads)
