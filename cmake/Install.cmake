# What `cmake --install` puts on a Linux desktop, and the Debian package built from it:
#   bin/xmlviewer
#   share/applications/xmlviewer.desktop      (opens *.xml from file managers)
#   share/icons/hicolor/scalable/apps/xmlviewer.svg, and PNGs at 16..256 px beside it
#   share/metainfo/example.tarvo.xmlviewer.metainfo.xml   (AppStream: software centres)
#   share/man/man1/xmlviewer.1.gz
#   share/doc/xmlviewer/copyright, changelog.Debian.gz
#   share/lintian/overrides/xmlviewer         (each override says why)
# `cpack -G DEB` in the build folder makes the .deb; its dependencies come from dpkg-shlibdeps.
# tests/install checks that each file lands and that lintian accepts the package.
include(GNUInstallDirs)

# Whatever the umask of the machine that builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(XMLVIEWER_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(XMLVIEWER_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/xmlviewer)

install(TARGETS xmlviewer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package) also drops the compiler's notes, as Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/xmlviewer\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${XMLVIEWER_PACKAGING_DIR}/xmlviewer.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${XMLVIEWER_PACKAGING_DIR}/example.tarvo.xmlviewer.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The application icon, found by the entry's Icon=xmlviewer: the artwork's scalable copy, and
# the same pixels at each fixed size (drawn by resources/draw_artwork.py and committed).
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/resources/images/xmlviewer.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${XMLVIEWER_PACKAGING_DIR}/icons/hicolor/${size}x${size}/apps/xmlviewer.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# The manual page and the package's changelog are installed compressed, as Debian wants them;
# -n leaves the name and time out, so the same source gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(XMLVIEWER_GZIPPED)
function(xmlviewer_gzip source target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${target})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${XMLVIEWER_PACKAGING_DIR}/${source} > ${out}
    DEPENDS ${XMLVIEWER_PACKAGING_DIR}/${source}
    VERBATIM)
  set(XMLVIEWER_GZIPPED ${XMLVIEWER_GZIPPED} ${out} PARENT_SCOPE)
endfunction()
xmlviewer_gzip(xmlviewer.1 xmlviewer.1.gz)
xmlviewer_gzip(changelog changelog.Debian.gz)
add_custom_target(packaging_files ALL DEPENDS ${XMLVIEWER_GZIPPED})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/xmlviewer.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${XMLVIEWER_PACKAGING_DIR}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME xmlviewer)
install(FILES ${XMLVIEWER_PACKAGING_DIR}/copyright
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
  DESTINATION ${XMLVIEWER_DOC_DIR})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "xmlviewer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: packaging/changelog's latest entry must name the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_VENDOR "Tarvo")
set(CPACK_PACKAGE_CONTACT "Tarvo XML Viewer maintainers <xmlviewer@tarvo.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "XML data viewer and editor")
# The summary above is the synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Shows an XML file as a tree of elements and text segments, edits element\nnames, attributes and texts in place, copies and pastes elements as XML\ntext, and imports XML files dropped onto its text panel.")
set(CPACK_DEBIAN_PACKAGE_SECTION "editors")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://shop.tarvo.example/?txtSearch=Tarvo_XMLViewer")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
include(CPack)
