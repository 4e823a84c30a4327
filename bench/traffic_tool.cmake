# The traffic tool: a TCP traffic generator and sink used by the system
# benchmark, the system tests and the demo. It stands alone (no connector
# library), and every build has it, including those without benchmarks.
if(NOT TARGET traffic_tool)
  add_executable(traffic_tool ${CMAKE_CURRENT_LIST_DIR}/traffic_tool.cpp)
  set_target_properties(traffic_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_link_libraries(traffic_tool PRIVATE Threads::Threads)
  connector_warnings(traffic_tool)
endif()
