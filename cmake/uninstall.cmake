# Uninstalling a source install: `cmake --build BUILD --target uninstall` (as root, with the
# DESTDIR of the install if it had one) deletes every file that `cmake --install BUILD` listed in
# BUILD/install_manifest.txt, and the directories that this leaves empty below the prefix. Files
# under /etc are kept (the settings file: yours to edit, as a Debian package's conffile stays on
# remove); it says which. Take the shim out of the engines first: jentor-ctk runtime remove.
#   included from CMakeLists.txt: defines the target; run as a script by that target:
#   cmake -DMANIFEST=BUILD/install_manifest.txt -P cmake/uninstall.cmake
if(NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
            -P ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Deleting the files of the last cmake --install of this build" VERBATIM)
  return()
endif()

cmake_policy(VERSION 3.25)
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: ${MANIFEST} does not exist: nothing was installed from this "
                      "build directory (cmake --install writes it), or it was deleted")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs)
foreach(f ${files})
  set(at "$ENV{DESTDIR}${f}")
  if(f MATCHES "^/etc/")
    if(EXISTS "${at}")
      message(STATUS "Keeping ${at} (settings; delete it by hand if you no longer want it)")
    endif()
    continue()
  endif()
  if(EXISTS "${at}" OR IS_SYMLINK "${at}")
    file(REMOVE "${at}")
    message(STATUS "Deleted ${at}")
    get_filename_component(d "${f}" DIRECTORY)
    list(APPEND dirs "${d}")
  endif()
endforeach()
# The project's own directories (share/doc/jentor-container-runtime/docs, ...) once empty; the
# prefix's bin/, lib/systemd/system, share/man ... stay.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs ORDER DESCENDING)
foreach(d ${dirs})
  while(d MATCHES "/jentor-[^/]*(/|$)" AND IS_DIRECTORY "$ENV{DESTDIR}${d}")
    execute_process(COMMAND rmdir "$ENV{DESTDIR}${d}" RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      break()  # not empty
    endif()
    get_filename_component(d "${d}" DIRECTORY)
  endwhile()
endforeach()
