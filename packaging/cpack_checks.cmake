# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_QUILLEX_STATIC)
  message(WARNING "quillex is statically linked: Debian's lintian rejects such a package "
                  "(statically-linked-binary). Configure with -DQUILLEX_STATIC=OFF to build the package.")
endif()
