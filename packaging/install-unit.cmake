# Runs at install time: writes the service unit for the prefix of this
# installation and installs it. The directories come relative to the prefix
# (or absolute) from packaging/CMakeLists.txt.

function(panel_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The names the template uses.
panel_full_dir(PANEL_SBINDIR "${PANEL_INSTALL_SBINDIR}")
panel_full_dir(PANEL_DOCDIR "${PANEL_INSTALL_DOCDIR}")
panel_full_dir(unit_dir "${PANEL_INSTALL_UNITDIR}")

configure_file("${PANEL_UNIT_TEMPLATE}" "${PANEL_UNIT_STAGED}" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${PANEL_UNIT_STAGED}")
