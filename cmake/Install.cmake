# What `cmake --install` puts on a Linux desktop, and the Debian package built from it:
#   bin/xmlviewer
#   share/applications/xmlviewer.desktop      (opens *.xml from file managers)
#   share/icons/hicolor/scalable/apps/xmlviewer.svg
# `cpack -G DEB` in the build folder makes the .deb; its dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)

install(TARGETS xmlviewer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/xmlviewer.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The application icon: the artwork's scalable copy, found by the entry's Icon=xmlviewer.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/resources/images/xmlviewer.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "xmlviewer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarvo")
set(CPACK_PACKAGE_CONTACT "Tarvo XML Viewer maintainers <xmlviewer@tarvo.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "XML data viewer and editor")
# The summary above is the synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Shows an XML file as a tree of elements and text segments, edits element\nnames, attributes and texts in place, copies and pastes elements as XML\ntext, and imports XML files dropped onto its text panel.")
set(CPACK_DEBIAN_PACKAGE_SECTION "editors")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://shop.tarvo.example/?txtSearch=Tarvo_XMLViewer")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
include(CPack)
