# The bash checks of a build, for Linux hosts: the installed tree with every
# kind of consumer built against it and the DLL's own tests run against the
# installed copy (from TEST_BIN), and two builds of the preset in two folders.
#   spybridge_bash_checks(mingw|clang-cl TEST_BIN)
# (TEST_BIN empty on ARM64, whose tree is checked by its own programs.)
function(spybridge_bash_checks flavour testbin)
  add_test(NAME install.ConsumersBuildAndRunAgainstTheInstalledTree
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/tree/install_check.sh
                   ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${SPYBRIDGE_RUNTIME} ${SPYBRIDGE_ARCH}
                   ${flavour} ${testbin})
  if(SPYBRIDGE_ARCH STREQUAL "arm64")
    # Under arm64 Wine, in namespaces and a wineserver of its own; skipped
    # (77) where this machine cannot make them.
    set_tests_properties(install.ConsumersBuildAndRunAgainstTheInstalledTree PROPERTIES
      TIMEOUT 600 SKIP_RETURN_CODE 77)
  else()
    set_tests_properties(install.ConsumersBuildAndRunAgainstTheInstalledTree PROPERTIES
      TIMEOUT 300 FIXTURES_REQUIRED wine RESOURCE_LOCK "VA_TOLK_SHAREDMEM;VA_SpyWindow")
  endif()

  # The same sources give the same bytes, wherever they are built: this
  # build against one made from a copy elsewhere. (Only a build configured
  # from a preset can build the same preset again.)
  if(SPYBRIDGE_PRESET)
    add_test(NAME repro.TwoBuildsInTwoFoldersInstallIdenticalFiles
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/tree/repro_check.sh ${SPYBRIDGE_PRESET}
                     ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/repro-check ${CMAKE_BINARY_DIR})
    set_tests_properties(repro.TwoBuildsInTwoFoldersInstallIdenticalFiles PROPERTIES TIMEOUT 300)
  endif()
endfunction()
