# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_QUILLEX_STATIC)
  message(WARNING "quillex is statically linked: Debian's lintian rejects such a package "
                  "(statically-linked-binary). Configure with -DQUILLEX_STATIC=OFF to build the package.")
endif()

# The dependencies of libquillex1, which cpack does not scan (see
# CMakeLists.txt): dpkg-shlibdeps on the library, from a scratch folder
# holding the debian/control it asks for. Without it, the names set in
# CMakeLists.txt stay.
find_program(QUILLEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CPACK_GENERATOR STREQUAL "DEB" AND QUILLEX_DPKG_SHLIBDEPS AND EXISTS "${CPACK_QUILLEX_SHARED_LIBRARY}")
  set(scratch "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/libquillex1-shlibdeps")
  file(WRITE "${scratch}/debian/control" "Source: quillex\n\nPackage: libquillex1\nArchitecture: any\n")
  execute_process(COMMAND ${QUILLEX_DPKG_SHLIBDEPS} -O "${CPACK_QUILLEX_SHARED_LIBRARY}"
    WORKING_DIRECTORY "${scratch}" OUTPUT_VARIABLE shlibs RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${CPACK_QUILLEX_SHARED_LIBRARY}: ${errors}")
  endif()
  string(REGEX MATCH "shlibs:Depends=([^\n]*)" found "${shlibs}")
  set(CPACK_DEBIAN_LIBQUILLEX1_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
