# The systemd units, written at install time so that they name the programs where this install
# puts them: /usr/bin in the package (CPack installs with prefix /usr), /usr/local/bin for a plain
# `cmake --install`, or whatever --prefix says.
install(CODE "
  set(JCR_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  foreach(unit jentor-device-plugin.service jentor-cdi-refresh.service)
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/\${unit}.in\"
                   \"${CMAKE_BINARY_DIR}/deploy/install/\${unit}\" @ONLY)
    file(INSTALL \"${CMAKE_BINARY_DIR}/deploy/install/\${unit}\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  endforeach()")
