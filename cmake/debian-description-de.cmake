# Run by CPack after it has built the Debian package: adds the German
# description (CPACK_KEELSTART_DESCRIPTION_DE_SUMMARY and
# CPACK_KEELSTART_DESCRIPTION_DE) as the control file's Description-de field,
# formatted as the Description field is, and builds the package again.

find_program(DPKG_DEB dpkg-deb REQUIRED)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(root "${deb}.tree")
    file(REMOVE_RECURSE "${root}")
    execute_process(COMMAND ${DPKG_DEB} --raw-extract "${deb}" "${root}"
        COMMAND_ERROR_IS_FATAL ANY)

    # Continuation lines begin with a space; an empty line becomes " .".
    string(REPLACE "\n\n" "\n.\n" body "${CPACK_KEELSTART_DESCRIPTION_DE}")
    string(REPLACE "\n" "\n " body "${body}")
    set(field "Description-de: ${CPACK_KEELSTART_DESCRIPTION_DE_SUMMARY}\n ${body}\n")

    file(READ "${root}/DEBIAN/control" control)
    # CPack ends the file with an empty line, which would start a second
    # paragraph.
    string(REGEX REPLACE "\n+$" "\n" control "${control}")
    if(control MATCHES "\nDescription-de:")
        message(FATAL_ERROR "${deb} already has a German description")
    endif()
    file(WRITE "${root}/DEBIAN/control" "${control}${field}")
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build "${root}" "${deb}"
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${root}")
endforeach()
