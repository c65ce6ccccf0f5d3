# The fixture machines of tests/fixtures, copied into the build tree with the
# links to absolute paths that a source tree does not carry (see
# make_fixture_tree.cmake). Defines the target zelk_fixture_tree and
# ZELK_FIXTURE_TREE, the folder that tests and benchmarks read.
set(ZELK_FIXTURE_TREE "${PROJECT_BINARY_DIR}/tests/fixtures")
if(TARGET zelk_fixture_tree)
  return()
endif()
set(ZELK_FIXTURE_SOURCE "${PROJECT_SOURCE_DIR}/tests/fixtures")
file(GLOB_RECURSE ZELK_FIXTURE_ENTRIES CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ZELK_FIXTURE_SOURCE}/*")
set(ZELK_FIXTURE_FILES "")
foreach(entry IN LISTS ZELK_FIXTURE_ENTRIES)
  # Links (some dangling by design) are copied as they are, not depended on.
  if(NOT IS_SYMLINK "${entry}")
    list(APPEND ZELK_FIXTURE_FILES "${entry}")
  endif()
endforeach()
set(ZELK_FIXTURE_STAMP "${PROJECT_BINARY_DIR}/tests/fixtures.stamp")
add_custom_command(OUTPUT "${ZELK_FIXTURE_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -DSOURCE=${ZELK_FIXTURE_SOURCE} -DDEST=${ZELK_FIXTURE_TREE}
          -DSTAMP=${ZELK_FIXTURE_STAMP} -P "${PROJECT_SOURCE_DIR}/cmake/make_fixture_tree.cmake"
  DEPENDS ${ZELK_FIXTURE_FILES} "${PROJECT_SOURCE_DIR}/cmake/make_fixture_tree.cmake"
  COMMENT "Copying the fixture machines" VERBATIM)
add_custom_target(zelk_fixture_tree ALL DEPENDS "${ZELK_FIXTURE_STAMP}")
