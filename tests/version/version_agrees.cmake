# cmake -DVERSION=x.y.z -DSOURCE_DIR=<tree> -P version_agrees.cmake
# Fails unless CHANGELOG.md's newest release ("## [x.y.z] - YYYY-MM-DD", below
# "## [Unreleased]") and debian/changelog's newest entry ("(x.y.z)", or
# "(x.y.z-N)" with a Debian revision) name
# VERSION, the version of include/qo/version.h.
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md releases REGEX "^## \\[[0-9]")
list(GET releases 0 newest)
if(NOT newest MATCHES "^## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "CHANGELOG.md: the newest release heading '${newest}' is not '## [x.y.z] - YYYY-MM-DD'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest release is ${CMAKE_MATCH_1}, the version is ${VERSION}")
endif()
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md unreleased REGEX "^## \\[Unreleased\\]$")
if(NOT unreleased)
  message(FATAL_ERROR "CHANGELOG.md has no '## [Unreleased]' section")
endif()

file(STRINGS ${SOURCE_DIR}/debian/changelog entry LIMIT_COUNT 1)
if(NOT entry MATCHES "^qomsgqueuestl \\(([0-9]+\\.[0-9]+\\.[0-9]+)(-[0-9]+)?\\) ")
  message(FATAL_ERROR "debian/changelog: '${entry}' is no entry of qomsgqueuestl")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog's newest entry is ${CMAKE_MATCH_1}, the version is ${VERSION}")
endif()
message(STATUS "version ${VERSION}: CHANGELOG.md and debian/changelog agree")
