# Run by `cmake --install`: writes share/applications/muvelo.desktop with Exec and TryExec on the prefix
# this install goes to (also one given with --prefix), which is known only now.
set(_muvelo_binary "${CMAKE_INSTALL_PREFIX}/bin/Muvelo")
if(_muvelo_binary MATCHES "[\r\n]")
  message(FATAL_ERROR "A desktop entry cannot name a program whose path holds a line break: ${_muvelo_binary}")
endif()
# Exec holds one quoted argument: inside the quotes ", `, $ and \ take a backslash, a % is doubled (a
# field code otherwise), and then the value's own escape doubles every backslash again.
set(_muvelo_argument "${_muvelo_binary}")
string(REPLACE "\\" "\\\\" _muvelo_argument "${_muvelo_argument}")
string(REPLACE "\"" "\\\"" _muvelo_argument "${_muvelo_argument}")
string(REPLACE "`" "\\`" _muvelo_argument "${_muvelo_argument}")
string(REPLACE "$" "\\$" _muvelo_argument "${_muvelo_argument}")
string(REPLACE "%" "%%" _muvelo_argument "${_muvelo_argument}")
set(MUVELO_DESKTOP_EXEC "\"${_muvelo_argument}\"")
string(REPLACE "\\" "\\\\" MUVELO_DESKTOP_EXEC "${MUVELO_DESKTOP_EXEC}")
string(REPLACE "\\" "\\\\" MUVELO_DESKTOP_TRYEXEC "${_muvelo_binary}")
set(_muvelo_applications "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
file(MAKE_DIRECTORY "${_muvelo_applications}")
message(STATUS "Installing: ${_muvelo_applications}/muvelo.desktop")
configure_file("${MUVELO_DESKTOP_ENTRY_TEMPLATE}" "${_muvelo_applications}/muvelo.desktop" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_muvelo_applications}/muvelo.desktop")
