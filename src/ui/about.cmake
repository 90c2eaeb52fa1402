# The About box, the version reader with its block parser, and the
# program's pictures.
include(CorvatchVersion)

list(APPEND ui_about_sources
  ${CMAKE_CURRENT_LIST_DIR}/ufmAbout.cpp ${CMAKE_CURRENT_LIST_DIR}/ufmAbout.h
  ${CMAKE_CURRENT_LIST_DIR}/QueryVersion.cpp ${CMAKE_CURRENT_LIST_DIR}/QueryVersion.h
  ${CMAKE_CURRENT_LIST_DIR}/uVersionBlock.cpp ${CMAKE_CURRENT_LIST_DIR}/uVersionBlock.h
  ${CMAKE_CURRENT_LIST_DIR}/uVersionFile.h
)
# The version calls: the system's own on Windows, the ELF section elsewhere.
if(WIN32)
  list(APPEND ui_about_sources ${CMAKE_CURRENT_LIST_DIR}/uVersionFileWin32.cpp)
else()
  list(APPEND ui_about_sources ${CMAKE_CURRENT_LIST_DIR}/uVersionFileElf.cpp)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
endif()

# The pictures, compiled into the library; ufmAbout.cpp initialises them
# itself, as a static library's resources are not pulled in otherwise.
qt_add_resources(ui_about_sources ${CMAKE_CURRENT_LIST_DIR}/../app/res/corvatch.qrc)

function(corvatch_ui_about_link target)
  if(WIN32)
    target_link_libraries(${target} PRIVATE version)
  else()
    target_link_libraries(${target} PRIVATE PkgConfig::LIBELF)
  endif()
endfunction()
