# What `cmake --install` puts on a Linux desktop, and the Debian package built from it:
#   bin/xmlviewer
#   share/applications/xmlviewer.desktop      (opens *.xml from file managers)
#   share/icons/hicolor/<size>/apps/xmlviewer.*
# `cpack -G DEB` in the build folder makes the .deb; its dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)

install(TARGETS xmlviewer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/xmlviewer.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The application icon, from the artwork compiled into the program.
set(XMLVIEWER_ICON_DIR ${CMAKE_CURRENT_SOURCE_DIR}/resources/images)
set(XMLVIEWER_ICON_BASENAME "app" CACHE STRING "Base name of the application icon in resources/images")
set(_xmlviewer_icon_found FALSE)
if(EXISTS ${XMLVIEWER_ICON_DIR}/${XMLVIEWER_ICON_BASENAME}.svg)
  install(FILES ${XMLVIEWER_ICON_DIR}/${XMLVIEWER_ICON_BASENAME}.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME xmlviewer.svg)
  set(_xmlviewer_icon_found TRUE)
endif()
foreach(size 16 32 48 64 128 256)
  foreach(name ${XMLVIEWER_ICON_BASENAME}-${size}.png ${XMLVIEWER_ICON_BASENAME}${size}.png)
    if(EXISTS ${XMLVIEWER_ICON_DIR}/${name})
      install(FILES ${XMLVIEWER_ICON_DIR}/${name}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME xmlviewer.png)
      set(_xmlviewer_icon_found TRUE)
    endif()
  endforeach()
endforeach()
if(NOT _xmlviewer_icon_found AND EXISTS ${XMLVIEWER_ICON_DIR}/${XMLVIEWER_ICON_BASENAME}.png)
  install(FILES ${XMLVIEWER_ICON_DIR}/${XMLVIEWER_ICON_BASENAME}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME xmlviewer.png)
  set(_xmlviewer_icon_found TRUE)
endif()
if(NOT _xmlviewer_icon_found)
  message(WARNING "No application icon in ${XMLVIEWER_ICON_DIR}: the desktop entry will show none")
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "xmlviewer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarvo")
set(CPACK_PACKAGE_CONTACT "Tarvo XML Viewer maintainers <xmlviewer@tarvo.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "XML data viewer and editor")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "XML data viewer and editor\n Shows an XML file as a tree of elements and text segments; edits\n element names, attributes and texts in place, copies and pastes elements\n as XML text, and imports XML files dropped onto the text panel.")
set(CPACK_DEBIAN_PACKAGE_SECTION "editors")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://shop.tarvo.example/?txtSearch=Tarvo_XMLViewer")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
include(CPack)
