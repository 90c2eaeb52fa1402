# The About box over the version block that this test program carries
# (the same block the program gets), and over ELF fixture files.
if(NOT WIN32 AND TARGET ui)
  include(CorvatchVersion)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
  corvatch_add_test(NAME ui_about_test
    SOURCES UiTestMain.cpp AboutBoxTest.cpp
    LIBS ui Qt6::Test PkgConfig::LIBELF)
  target_include_directories(ui_about_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../version)
  corvatch_add_version_block(ui_about_test)
endif()
