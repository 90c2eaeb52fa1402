# Main window, connection monitor and the application's error box.
list(APPEND ui_main_sources
  ${CMAKE_CURRENT_LIST_DIR}/ufmMain.cpp ${CMAKE_CURRENT_LIST_DIR}/ufmMain.h
  ${CMAKE_CURRENT_LIST_DIR}/uApplication.cpp ${CMAKE_CURRENT_LIST_DIR}/uApplication.h
  ${CMAKE_CURRENT_LIST_DIR}/uWin1252.cpp ${CMAKE_CURRENT_LIST_DIR}/uWin1252.h
)
