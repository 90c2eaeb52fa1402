# The program: the start-up sequence over the main window, the system's
# serial driver and the built-in simulated device. The sequence is a small
# library of its own, so that test programs run the very same start-up.
# Imported Qt targets are visible only where they were found.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(startup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/uStartup.cpp ${CMAKE_CURRENT_LIST_DIR}/uStartup.h
  ${CMAKE_CURRENT_LIST_DIR}/uEndOnSignal.h)
target_include_directories(startup PUBLIC ${CMAKE_CURRENT_LIST_DIR})
if(WIN32)
  target_sources(startup PRIVATE ${CMAKE_CURRENT_LIST_DIR}/uEndOnSignalWin32.cpp)
  target_link_libraries(startup PUBLIC ui sim comms_win32)
else()
  target_sources(startup PRIVATE ${CMAKE_CURRENT_LIST_DIR}/uEndOnSignalPosix.cpp)
  target_link_libraries(startup PUBLIC ui sim comms_posix)
endif()

add_executable(CorvatchTool ${CMAKE_CURRENT_LIST_DIR}/CorvatchTool.cpp)
target_link_libraries(CorvatchTool PRIVATE startup)
if(WIN32)
  # A windowed program (no console); the resource script comes with it.
  set_target_properties(CorvatchTool PROPERTIES WIN32_EXECUTABLE ON)
endif()
set_target_properties(CorvatchTool PROPERTIES OUTPUT_NAME CorvatchTool)
