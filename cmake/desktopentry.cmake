# Run by `cmake --install` (and so by CPack): writes the desktop entry from
# its template with the program's installed path in Exec and TryExec, then
# installs it. The prefix is known only now (`--prefix ~/.local`, CPack's
# /usr). A menu runs Exec without a shell and hides an entry whose TryExec it
# cannot find; /usr/games is on a user's PATH on Debian, but ~/.local/games is
# on nobody's, so the entry names the program by its full path.
#
# Set before: KEELSTART_DESKTOP_IN (the template), KEELSTART_DESKTOP_OUT (the
# entry written in the build tree), KEELSTART_DESKTOP_PROGRAM (the program,
# relative to the prefix) and KEELSTART_DESKTOP_DESTINATION (the folder,
# relative to the prefix).

set(prefix "${CMAKE_INSTALL_PREFIX}")
get_filename_component(prefix "${prefix}" ABSOLUTE)
set(program "${prefix}/${KEELSTART_DESKTOP_PROGRAM}")
if(program MATCHES "[\n\r\t]")
    message(FATAL_ERROR "The desktop entry cannot name a program whose path holds a line break or tab: ${program}")
endif()

# Exec: an argument with a reserved character is quoted, and inside the quotes
# ", `, $ and \ take a backslash; % is written %%. TryExec is a plain path.
# In both, the entry's own escape doubles every backslash.
set(exec "${program}")
if(exec MATCHES "[] \"'\\\\><~|&;$*?#()`[]")
    string(REPLACE "\\" "\\\\" exec "${exec}")
    string(REPLACE "\"" "\\\"" exec "${exec}")
    string(REPLACE "`" "\\`" exec "${exec}")
    string(REPLACE "$" "\\$" exec "${exec}")
    set(exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\\" "\\\\" tryexec "${program}")

set(KEELSTART_DESKTOP_EXEC "${exec}")
set(KEELSTART_DESKTOP_TRYEXEC "${tryexec}")
configure_file("${KEELSTART_DESKTOP_IN}" "${KEELSTART_DESKTOP_OUT}" @ONLY)
file(INSTALL DESTINATION "${prefix}/${KEELSTART_DESKTOP_DESTINATION}" TYPE FILE FILES "${KEELSTART_DESKTOP_OUT}")
