# The program: the start-up sequence over the main window, the Linux
# serial driver and the built-in simulated device.
# Imported Qt targets are visible only where they were found.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(CorvatchTool ${CMAKE_CURRENT_LIST_DIR}/CorvatchTool.cpp)
target_link_libraries(CorvatchTool PRIVATE ui sim comms_posix)
set_target_properties(CorvatchTool PROPERTIES OUTPUT_NAME CorvatchTool)
