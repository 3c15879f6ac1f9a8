# The Debian package, made by CPack's DEB generator from the project's install() rules (every
# room's, so whatever a room installs is packaged), plus what a Debian package needs beyond them:
# man pages, the README and docs/, the copyright file and the changelog (from CHANGELOG.md). The settings file is a conffile.
#   cmake --build BUILD --target package     (or packaging/build-deb.sh for a clean release build)
include(GNUInstallDirs)
include(${CMAKE_SOURCE_DIR}/deploy/install.cmake)  # the systemd units, naming the installed programs
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
set(_gen ${CMAKE_BINARY_DIR}/packaging)

set(CPACK_PACKAGE_CONTACT "Jentor container runtime team <runtime@jentor.com>")

# The Debian changelog, made from CHANGELOG.md (which must list this version first) with an entry
# of its own for a snapshot build's version.
add_custom_command(
  OUTPUT ${_gen}/changelog
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.sh ${CMAKE_SOURCE_DIR}/CHANGELOG.md
          ${PROJECT_NAME} ${JCR_VERSION} ${CPACK_PACKAGE_CONTACT} > ${_gen}/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.sh VERBATIM)
# Debian wants man pages and the changelog compressed, without a timestamp in the gzip header.
set(_gz)
foreach(src man/jentor-container-runtime.1 man/jentor-ctk.1 man/jentor-device-plugin.1
            man/jentor-dra-driver.1
            ${_gen}/changelog)
  get_filename_component(name ${src} NAME)
  get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_LIST_DIR})
  add_custom_command(OUTPUT ${_gen}/${name}.gz COMMAND gzip -9nc ${abs} > ${_gen}/${name}.gz
                     DEPENDS ${abs} VERBATIM)
  list(APPEND _gz ${_gen}/${name}.gz)
endforeach()
add_custom_target(jcr_package_docs ALL DEPENDS ${_gz})

# Each man page with its program: a build without jentor-ctk, the plugin or the DRA driver
# installs none of theirs, and an install after building the shim alone (ninja jentor-container-runtime) installs
# what was built (OPTIONAL); the package's build builds everything.
foreach(program jentor-container-runtime jentor-ctk jentor-device-plugin jentor-dra-driver)
  if(TARGET ${program})
    install(FILES ${_gen}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
  endif()
endforeach()
# A version without a Debian revision makes a native package, whose changelog is changelog.gz.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${_doc})
install(FILES ${_gen}/changelog.gz DESTINATION ${_doc} OPTIONAL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${_doc}/docs FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
# The build's version: the release's, or with the commit for any other commit (cmake/version.cmake).
set(CPACK_PACKAGE_VERSION ${JCR_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OCI runtime shim that gives containers Jentor accelerator cards")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "An engine calls jentor-container-runtime in place of runc. On create it\n"
    "adds the device nodes of the cards and dies named by JENTOR_VISIBLE_DEVICES\n"
    "to the container, then hands over to runc. jentor-ctk lists the host's\n"
    "cards, explains a value, writes a CDI spec and registers the runtime with\n"
    "Docker, containerd, podman and CRI-O.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # NAME_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)    # the C library and whatever else the binaries load
set(CPACK_DEBIAN_PACKAGE_DEPENDS "runc")  # the shim hands every command over to it
# prerm takes the shim out of the engines' settings when the package is removed (not upgraded).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/conffiles ${CMAKE_CURRENT_LIST_DIR}/prerm
                                       ${CMAKE_CURRENT_LIST_DIR}/postrm
                                       ${CMAKE_CURRENT_LIST_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
# Install below a staging root with the real prefix, so that the rule that writes the settings file
# to /etc lands in the package (and never on this machine), and /usr is the package's prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)
