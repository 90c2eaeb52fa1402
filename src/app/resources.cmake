# The program's resources: on Windows the resource script with MAINICON and
# the version block; on Linux the same block as an ELF section of the
# executable (the icon comes from the ui library's Qt resources there).
include(CorvatchVersion)

set(CORVATCH_RC_FILE "${CMAKE_CURRENT_BINARY_DIR}/CorvatchTool.rc")
corvatch_write_version_rc("${CMAKE_CURRENT_LIST_DIR}/res/CorvatchTool.rc.in" "${CORVATCH_RC_FILE}"
  "${CMAKE_CURRENT_LIST_DIR}/res/CorvatchTool.ico")

if(TARGET CorvatchTool)
  if(WIN32)
    target_sources(CorvatchTool PRIVATE "${CORVATCH_RC_FILE}")
  else()
    corvatch_add_version_block(CorvatchTool)
  endif()
endif()
