# keelstart_windows_program(<target> COMPILER <cc> OUTPUT <file> SOURCES <files...> [HEADERS <files...>])
# A small Windows program built with a MinGW-w64 C compiler: the start helper
# and, for the tests, stand-ins for the game. Unicode entry point (wmain), the
# C runtime that Wine and Windows carry (msvcrt), stripped. HEADERS are the
# headers the sources include, which a change of makes the program anew.
function(keelstart_windows_program target)
    cmake_parse_arguments(W "" "COMPILER;OUTPUT" "SOURCES;HEADERS" ${ARGN})
    # Absolute paths: the compiler runs in the build folder.
    set(sources)
    set(headers)
    foreach(file IN LISTS W_SOURCES W_HEADERS)
        get_filename_component(abs ${file} ABSOLUTE)
        if(file IN_LIST W_SOURCES)
            list(APPEND sources ${abs})
        else()
            list(APPEND headers ${abs})
        endif()
    endforeach()
    get_filename_component(folder ${W_OUTPUT} DIRECTORY)
    add_custom_command(OUTPUT ${W_OUTPUT}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        COMMAND ${W_COMPILER} -std=c11 -O2 -s -Wall -Wextra -Werror -municode -static-libgcc
                -o ${W_OUTPUT} ${sources}
        DEPENDS ${sources} ${headers}
        COMMENT "Building Windows program ${W_OUTPUT}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${W_OUTPUT})
endfunction()
