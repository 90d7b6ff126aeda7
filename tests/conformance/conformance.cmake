# The MCP conformance suite's server scenarios against `kestrune serve` over streamable
# HTTP (run.sh; the suite and the Node 22 it needs are pinned in package-lock.json here
# and installed by scripts/test, or by run.sh itself when missing).
find_program(KR_NPM npm)
if(KR_NPM)
  add_test(NAME conformance_http COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh $<TARGET_FILE:kestrune>)
  set_tests_properties(conformance_http PROPERTIES TIMEOUT 300)
endif()
