# Run by `cmake --install`: writes share/applications/tessaroune.desktop with
# the program's path under the prefix given now. tessaroune_desktop_template
# names the template.

set(program "${CMAKE_INSTALL_PREFIX}/bin/tessaroune")
string(FIND "${program}" "\n" line_break)
if(NOT line_break EQUAL -1)
  message(FATAL_ERROR "the install prefix holds a line break: ${CMAKE_INSTALL_PREFIX}")
endif()

# The Exec key's quoting: a path with a reserved character goes in double
# quotes, where a backslash comes before each ", `, $ and \; the key's value
# then doubles every backslash, and %% stands for a plain %.
set(exec "${program}")
set(quote FALSE)
foreach(reserved " " "\t" "\"" "'" "\\" ">" "<" "~" "|" "&" ";" "$" "*" "?" "#" "(" ")" "`")
  string(FIND "${exec}" "${reserved}" at)
  if(NOT at EQUAL -1)
    set(quote TRUE)
  endif()
endforeach()
if(quote)
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
string(REPLACE "%" "%%" exec "${exec}")

file(READ "${tessaroune_desktop_template}" entry)
string(REPLACE "@TESSAROUNE_DESKTOP_EXEC@" "${exec}" entry "${entry}")
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/tessaroune.desktop")
message(STATUS "Installing: ${destination}")
file(WRITE "${destination}" "${entry}")
file(CHMOD "${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
