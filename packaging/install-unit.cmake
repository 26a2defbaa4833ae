# Runs at install time: writes the service units and screen-after-end for the
# prefix of this installation and installs them; both units take their
# sandbox from PANEL_HARDENING_FILE. The directories come relative to the
# prefix (or absolute) from packaging/CMakeLists.txt.

function(panel_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The names the template uses.
panel_full_dir(PANEL_SBINDIR "${PANEL_INSTALL_SBINDIR}")
panel_full_dir(PANEL_LIBEXECDIR "${PANEL_INSTALL_LIBEXECDIR}")
panel_full_dir(PANEL_DOCDIR "${PANEL_INSTALL_DOCDIR}")
panel_full_dir(unit_dir "${PANEL_INSTALL_UNITDIR}")
file(READ "${PANEL_HARDENING_FILE}" PANEL_HARDENING)
string(STRIP "${PANEL_HARDENING}" PANEL_HARDENING)

foreach(template IN LISTS PANEL_UNIT_TEMPLATES)
  get_filename_component(unit "${template}" NAME_WLE)
  configure_file("${template}" "${PANEL_UNIT_STAGING_DIR}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${PANEL_UNIT_STAGING_DIR}/${unit}")
endforeach()

foreach(template IN LISTS PANEL_SCRIPT_TEMPLATES)
  get_filename_component(script "${template}" NAME_WLE)
  configure_file("${template}" "${PANEL_UNIT_STAGING_DIR}/${script}" @ONLY)
  file(INSTALL DESTINATION "${PANEL_LIBEXECDIR}/panel-statusd" TYPE PROGRAM
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE
       FILES "${PANEL_UNIT_STAGING_DIR}/${script}")
endforeach()
