# The systemd units, each installed only with the program it runs (a build of the shim alone
# installs none), written at install time so that they name the programs where this install puts
# them: /usr/bin in the package (CPack installs with prefix /usr), /usr/local/bin for a plain
# `cmake --install`, or whatever --prefix says.
foreach(pair "jentor-device-plugin.service;jentor-device-plugin" "jentor-cdi-refresh.service;jentor-ctk")
  list(GET pair 0 unit)
  list(GET pair 1 program)
  if(NOT TARGET ${program})
    continue()
  endif()
  # The program is installed OPTIONAL (an install after `ninja jentor-container-runtime` installs
  # what was built): so is its unit.
  install(CODE "
    if(EXISTS \"$<TARGET_FILE:${program}>\")
      set(JCR_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      configure_file(\"${CMAKE_CURRENT_LIST_DIR}/${unit}.in\"
                     \"${CMAKE_BINARY_DIR}/deploy/install/${unit}\" @ONLY)
      file(INSTALL \"${CMAKE_BINARY_DIR}/deploy/install/${unit}\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()")
endforeach()

# The Kubernetes objects and the image recipe, as shipped: valid YAML with working defaults (each
# parameter marked "# PARAMETER"), and the Containerfile with the script that stages the programs
# and the libraries they load (docs/kubernetes.md). With the device plugin only, as its unit.
if(TARGET jentor-device-plugin)
  install(CODE "
    if(EXISTS \"$<TARGET_FILE:jentor-device-plugin>\")
      file(INSTALL \"${CMAKE_CURRENT_LIST_DIR}/jentor-device-plugin.yaml\"
                   \"${CMAKE_CURRENT_LIST_DIR}/jentor-runtimeclass.yaml\"
                   \"${CMAKE_CURRENT_LIST_DIR}/Containerfile\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}/deploy\")
      file(INSTALL \"${CMAKE_CURRENT_LIST_DIR}/image-root.sh\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}/deploy\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                            WORLD_READ WORLD_EXECUTE)
    endif()")
endif()
