# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(deb MATCHES "\\.deb$")
    execute_process(COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/deb-member-modes.sh" "${deb}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
