# What an operator gets: install rules for every program, the Debian packages "corvane" (agent,
# setup, the service) and "corvane-desktop" (window, tray, menu and autostart entries), and the
# Windows release folder as a zip. scripts/package builds them.

# The package version follows the one version text: "v0.5.8-demo" becomes 0.5.8~demo.
string(REGEX REPLACE "^v" "" CORVANE_PACKAGE_VERSION "${CORVANE_VERSION}")
string(REPLACE "-" "~" CORVANE_PACKAGE_VERSION "${CORVANE_PACKAGE_VERSION}")

set(engine_src_files pyproject.toml)
set(engine_src_dirs config corvane)

if(WIN32)
  # The release folder as corvane-setup.exe expects it: the programs (Corvane.exe the staff window)
  # with engine-src beside them.
  install(TARGETS corvane-agent corvane-setup corvane-desktop RUNTIME DESTINATION . COMPONENT release)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/engine-sim/pyproject.toml DESTINATION engine-src COMPONENT release)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/engine-sim/config ${PROJECT_SOURCE_DIR}/tools/engine-sim/corvane
          DESTINATION engine-src COMPONENT release PATTERN __pycache__ EXCLUDE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION . COMPONENT release)
  # The installer: corvane-<version>-x64.msi beside the zip's files, with Corvane.exe, its
  # Start-menu entry, desktop icon and log-on start where the release has the window.
  set(msi "${PROJECT_BINARY_DIR}/corvane-${CORVANE_VERSION}-x64.msi")
  set(msi_programs $<TARGET_FILE:corvane-agent> $<TARGET_FILE:corvane-setup>)
  set(msi_deps corvane-agent corvane-setup)
  if(TARGET corvane-desktop)
    list(APPEND msi_programs $<TARGET_FILE:corvane-desktop>)
    list(APPEND msi_deps corvane-desktop)
  endif()
  file(GLOB_RECURSE msi_engine_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/engine-sim/config/*
       ${PROJECT_SOURCE_DIR}/tools/engine-sim/corvane/*.py ${PROJECT_SOURCE_DIR}/tools/engine-sim/pyproject.toml)
  add_custom_command(OUTPUT "${msi}"
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/make-msi "${msi}" "${CORVANE_VERSION}"
            ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${PROJECT_SOURCE_DIR}/tools/engine-sim ${msi_programs}
    DEPENDS ${msi_deps} ${msi_engine_files} ${PROJECT_SOURCE_DIR}/packaging/windows/make-msi
            ${PROJECT_SOURCE_DIR}/packaging/windows/corvane.wxs ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
    COMMENT "Building the Windows installer corvane-${CORVANE_VERSION}-x64.msi" VERBATIM)
  add_custom_target(corvane-msi ALL DEPENDS "${msi}")
  if(BUILD_TESTING AND TARGET wine_shim)
    # Under Wine in a prefix of its own: install, the service with the engine simulator,
    # upgrade, removal. It builds its newer package with make-msi.
    add_test(NAME msi_install_test
      COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/package/msi_test.py "${msi}"
              ${PROJECT_SOURCE_DIR}/packaging/windows/make-msi ${PROJECT_SOURCE_DIR} $<TARGET_FILE:wine_shim> ${msi_programs})
    set_tests_properties(msi_install_test PROPERTIES LABELS "e2e;WINDOWS" TIMEOUT 400)
  endif()

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME corvane)
  set(CPACK_PACKAGE_VERSION "${CORVANE_PACKAGE_VERSION}")
  set(CPACK_PACKAGE_FILE_NAME "corvane-${CORVANE_VERSION}-windows")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
set(libdir lib/corvane)  # the programs and the engine source beside them, as setup expects
set(pkg ${PROJECT_SOURCE_DIR}/packaging/linux)

install(TARGETS corvane-agent corvane-setup RUNTIME DESTINATION ${libdir} COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/tools/engine-sim/pyproject.toml DESTINATION ${libdir}/engine-src COMPONENT agent)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/engine-sim/config ${PROJECT_SOURCE_DIR}/tools/engine-sim/corvane
        DESTINATION ${libdir}/engine-src COMPONENT agent PATTERN __pycache__ EXCLUDE)
foreach(prog corvane-agent corvane-setup)
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
                file(CREATE_LINK ../${libdir}/${prog} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${prog}\" SYMBOLIC)"
          COMPONENT agent)
endforeach()
install(FILES ${pkg}/corvane-agent.service DESTINATION /lib/systemd/system COMPONENT agent)
install(FILES ${pkg}/copyright ${pkg}/README.Debian DESTINATION share/doc/corvane COMPONENT agent)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
foreach(page corvane-agent corvane-setup corvane-desktop)
  execute_process(COMMAND gzip -9 -n -c ${pkg}/man/${page}.1 OUTPUT_FILE ${PROJECT_BINARY_DIR}/package/${page}.1.gz)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/package/corvane-agent.1.gz ${PROJECT_BINARY_DIR}/package/corvane-setup.1.gz
        DESTINATION share/man/man1 COMPONENT agent)

if(TARGET corvane-desktop)
  install(TARGETS corvane-desktop RUNTIME DESTINATION bin COMPONENT desktop)
  install(FILES ${pkg}/corvane-desktop.desktop DESTINATION share/applications COMPONENT desktop)
  install(FILES ${pkg}/corvane-desktop-autostart.desktop DESTINATION /etc/xdg/autostart
          RENAME corvane-desktop.desktop COMPONENT desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/tray/art/logo.png DESTINATION share/icons/hicolor/128x128/apps
          RENAME corvane.png COMPONENT desktop)
  install(FILES ${pkg}/com.corvane.desktop.metainfo.xml DESTINATION share/metainfo COMPONENT desktop)
  install(FILES ${pkg}/copyright DESTINATION share/doc/corvane-desktop COMPONENT desktop)
  install(FILES ${PROJECT_BINARY_DIR}/package/corvane-desktop.1.gz DESTINATION share/man/man1 COMPONENT desktop)
endif()

# Debian wants a compressed changelog in each package's documentation (a native package's
# is plain changelog.gz).
foreach(name corvane corvane-desktop)
  set(log "${PROJECT_BINARY_DIR}/package/${name}/changelog")
  string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE "${log}" "${name} (${CORVANE_PACKAGE_VERSION}) stable; urgency=medium\n\n  * Release ${CORVANE_VERSION}.\n\n -- Corvane <support@corvane.com>  ${when}\n")
  execute_process(COMMAND gzip -9 -n -f -k "${log}")
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/package/corvane/changelog.gz DESTINATION share/doc/corvane COMPONENT agent)
if(TARGET corvane-desktop)
  install(FILES ${PROJECT_BINARY_DIR}/package/corvane-desktop/changelog.gz DESTINATION share/doc/corvane-desktop
          COMPONENT desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION "${CORVANE_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "Corvane <support@corvane.com>")
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent desktop)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://corvane.com/")
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_AGENT_DESCRIPTION "shop-side agent for retail visitor recognition
Installs the recognition engine into a private Python environment,
supervises it, receives its visits on a loopback webhook, queues them
on disk and delivers them to head office's MQTT broker, and keeps the
engine's cameras in step with head office. Runs as the corvane-agent
service under its own account.")
# setup builds the engine's environment from the system's Python.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "python3 (>= 3.10), python3-venv, python3-pip-whl, python3-setuptools-whl, python3-wheel-whl, passwd")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA "${pkg}/postinst;${pkg}/prerm;${pkg}/postrm")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME corvane-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "window and tray icon for Corvane visitor recognition
Shows a shop's staff the live arrivals, customers and cameras, links
the PC to a shop, and keeps a tray icon with the recognition engine's
state.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "corvane (= ${CORVANE_PACKAGE_VERSION})")
# The autostart entry in /etc is the administrator's to change or remove.
configure_file(${pkg}/desktop-conffiles ${PROJECT_BINARY_DIR}/package/corvane-desktop/conffiles COPYONLY)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/package/corvane-desktop/conffiles")
set(CPACK_STRIP_FILES ON)
include(CPack)
