# The program's version data, written once. FileVersion and the fixed part
# follow project(... VERSION ...); the other values are set here. From this
# data the build makes the Windows resource script (corvatch_write_version_rc)
# and, elsewhere, the same block in its binary layout, carried as a section
# of the executable file (corvatch_add_version_block).
#
# Included by every directory that needs it: the values are plain variables,
# and the functions are global.

set(CORVATCH_VERSION_FIXED "${CMAKE_PROJECT_VERSION}")
if(NOT CORVATCH_VERSION_FIXED MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "The project version needs four parts (a.b.c.d), not '${CORVATCH_VERSION_FIXED}'")
endif()

# The program's names on a desktop: the command users type (the Windows
# program keeps its file name), and the application id that names its
# desktop entry, icon and AppStream metadata.
if(WIN32)
  set(CORVATCH_COMMAND_NAME "CorvatchTool")
else()
  set(CORVATCH_COMMAND_NAME "corvatch-tool")
endif()
set(CORVATCH_APP_ID "com.ondrask.CorvatchTool")

# The publisher's names, written here only: the About box, the package's
# Homepage, Maintainer and copyright file, the AppStream metadata and the
# Windows installer take them from these. The addresses are placeholders
# under the reserved .example domain until the project has public ones.
set(CORVATCH_PUBLISHER "Ondrask")
set(CORVATCH_COPYRIGHT_YEARS "2008")
set(CORVATCH_WEBSITE "www.ondrask.example")
set(CORVATCH_EMAIL "info@ondrask.example")
set(CORVATCH_HOMEPAGE "https://${CORVATCH_WEBSITE}/corvatch-tool/")
set(CORVATCH_CONTACT "${CORVATCH_PUBLISHER} <${CORVATCH_EMAIL}>")
# The licence, as an SPDX identifier (which Debian's copyright format uses
# for it too); its text is LICENSE at the root of the tree.
set(CORVATCH_LICENSE "Apache-2.0")

# One string table: language 0809 (English, United Kingdom), code page 04E4
# (Windows-1252); the translation list holds this one pair.
set(CORVATCH_VERSION_LANGUAGE 0809)
set(CORVATCH_VERSION_CODEPAGE 04E4)
set(CORVATCH_VERSION_TABLE "${CORVATCH_VERSION_LANGUAGE}${CORVATCH_VERSION_CODEPAGE}")

# The keys in the order the block keeps them; "FileDate" is the program's own.
set(CORVATCH_VERSION_KEYS
  CompanyName FileDescription FileVersion InternalName LegalCopyright LegalTrademarks
  OriginalFilename ProductName ProductVersion Comments FileDate)
set(CORVATCH_VERSION_CompanyName "${CORVATCH_PUBLISHER}")
set(CORVATCH_VERSION_FileDescription "Corvatch Tool")
set(CORVATCH_VERSION_FileVersion "${CORVATCH_VERSION_FIXED}")
set(CORVATCH_VERSION_InternalName "")
set(CORVATCH_VERSION_LegalCopyright "© ${CORVATCH_COPYRIGHT_YEARS} ${CORVATCH_PUBLISHER}")
set(CORVATCH_VERSION_LegalTrademarks "")
set(CORVATCH_VERSION_OriginalFilename "")
set(CORVATCH_VERSION_ProductName "")
set(CORVATCH_VERSION_ProductVersion "1.0.0.0")
set(CORVATCH_VERSION_Comments "")
set(CORVATCH_VERSION_FileDate "2008-Mar-18")

# The data as one UTF-8 file for the block generator: tab-separated lines
# "fixed <file version> <product version>", "translation <language> <code
# page>" and "string <key> <value>". Rewritten only when it changes.
set(CORVATCH_VERSION_DATA_FILE "${CMAKE_BINARY_DIR}/corvatch_version_data.txt")
set(_data "fixed\t${CORVATCH_VERSION_FIXED}\t${CORVATCH_VERSION_FIXED}\n")
string(APPEND _data "translation\t${CORVATCH_VERSION_LANGUAGE}\t${CORVATCH_VERSION_CODEPAGE}\n")
foreach(_key IN LISTS CORVATCH_VERSION_KEYS)
  if(CORVATCH_VERSION_${_key} MATCHES "[\t\n\r]")
    message(FATAL_ERROR "Version value ${_key} must not hold tabs or line ends")
  endif()
  string(APPEND _data "string\t${_key}\t${CORVATCH_VERSION_${_key}}\n")
endforeach()
file(CONFIGURE OUTPUT "${CORVATCH_VERSION_DATA_FILE}" CONTENT "${_data}" @ONLY)
unset(_data)

# A value as a resource-script string body: quotes doubled, backslashes
# escaped, and the few characters beyond ASCII that we use written as octal
# escapes of their Windows-1252 bytes.
function(_corvatch_rc_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\"\"" value "${value}")
  foreach(_pair "©=\\251" "®=\\256" "™=\\231" "°=\\260" "–=\\226" "—=\\227")
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${_pair}")
    string(REPLACE "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" value "${value}")
  endforeach()
  if(value MATCHES "[^ -~]")
    message(FATAL_ERROR "Version text '${value}' holds a character the resource script cannot carry yet")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Writes the Windows resource script (version block and MAINICON) from
# `template` to `output`; `icon` is the .ico file's path.
function(corvatch_write_version_rc template output icon)
  string(REPLACE "." "," CORVATCH_RC_FILEVERSION "${CORVATCH_VERSION_FIXED}")
  set(CORVATCH_RC_PRODUCTVERSION "${CORVATCH_RC_FILEVERSION}")
  set(CORVATCH_RC_ICON "${icon}")
  set(CORVATCH_RC_STRINGS "")
  foreach(_key IN LISTS CORVATCH_VERSION_KEYS)
    _corvatch_rc_escape(_value "${CORVATCH_VERSION_${_key}}")
    string(APPEND CORVATCH_RC_STRINGS "            VALUE \"${_key}\", \"${_value}\"\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" CORVATCH_RC_STRINGS "${CORVATCH_RC_STRINGS}")
  configure_file("${template}" "${output}" @ONLY NEWLINE_STYLE CRLF)
endfunction()

# Gives an ELF executable `target` the version block as its section
# ".corvatch_version" (a generated source file), laid out by the host tool
# corvatch_mkverblock (src/verinfo).
function(corvatch_add_version_block target)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_VersionBlock.cpp")
  add_custom_command(OUTPUT "${_out}"
    COMMAND corvatch_mkverblock "${CORVATCH_VERSION_DATA_FILE}" "${_out}"
    DEPENDS corvatch_mkverblock "${CORVATCH_VERSION_DATA_FILE}"
    COMMENT "Laying out the version block of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
