# The program: the start-up sequence over the main window, the system's
# serial driver and the built-in simulated device.
# Imported Qt targets are visible only where they were found.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(CorvatchTool ${CMAKE_CURRENT_LIST_DIR}/CorvatchTool.cpp)
if(WIN32)
  # A windowed program (no console); the resource script comes with it.
  target_link_libraries(CorvatchTool PRIVATE ui sim comms_win32)
  set_target_properties(CorvatchTool PROPERTIES WIN32_EXECUTABLE ON)
else()
  target_link_libraries(CorvatchTool PRIVATE ui sim comms_posix)
endif()
set_target_properties(CorvatchTool PROPERTIES OUTPUT_NAME CorvatchTool)
