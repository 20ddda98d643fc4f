# Debian's hardening flags, as dpkg-buildflags gives them to a package build (fortify, stack
# protector, format checks, relro, bindnow; PIE is the compiler's default): every build that
# could become the package has them. Optimisation and debug information stay the build type's,
# so only the hardening flags are taken. DEB_BUILD_MAINT_OPTIONS in the environment is honoured
# after our "hardening=+all", as in a Debian build.
option(XMLVIEWER_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT XMLVIEWER_HARDENING OR XMLVIEWER_SANITIZE OR XMLVIEWER_FUZZ)
  # The sanitizers replace the C library's checked functions with their own.
  return()
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags not found (Debian package dpkg-dev): building without "
                  "Debian's hardening flags")
  return()
endif()

function(xmlviewer_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            "DEB_BUILD_MAINT_OPTIONS=hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}"
            ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

xmlviewer_buildflags(CPPFLAGS cppflags)
xmlviewer_buildflags(CXXFLAGS cxxflags)
xmlviewer_buildflags(LDFLAGS ldflags)

set(XMLVIEWER_HARDENING_FLAGS)
foreach(flag IN LISTS cppflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    # The C library's checks need optimisation, and warn (an error here) without it.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                        "$<$<NOT:$<CONFIG:Debug>>:${flag}>")
  else()
    add_compile_options(${flag})
  endif()
  list(APPEND XMLVIEWER_HARDENING_FLAGS ${flag})
endforeach()
foreach(flag IN LISTS cxxflags)
  # The build type chooses these; the prefix maps would change __FILE__ for the tests.
  if(NOT flag MATCHES "^-g|^-O|^-ffile-prefix-map=|^-fdebug-prefix-map=")
    add_compile_options(${flag})
    list(APPEND XMLVIEWER_HARDENING_FLAGS ${flag})
  endif()
endforeach()
add_link_options(${ldflags})
list(APPEND XMLVIEWER_HARDENING_FLAGS ${ldflags})
message(STATUS "Hardening flags (dpkg-buildflags): ${XMLVIEWER_HARDENING_FLAGS}")
