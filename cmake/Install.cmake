# What `cmake --install` puts in place, and the packages CPack makes from it, in two parts
# (components) that become two packages:
#   tool:      bin/quorvane, share/man/man1/quorvane.1.gz, the completion scripts for bash, zsh
#              and fish (written at build time by the built tool, `quorvane completion SHELL`,
#              so they always match its command table), share/doc/quorvane/
#   devserver: bin/quorvane-devserver, share/doc/quorvane-devserver/
# The tool needs only the C library; the devserver brings its own dependencies (SQLite).
include(GNUInstallDirs)

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS quorvane-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT devserver)

# Each package's documentation: the copyright, the README and a changelog, compressed as
# Debian's policy asks (gzip -9n: no name or time stamp, so the bytes are the same each build).
set(quorvane_doc_build ${CMAKE_CURRENT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${quorvane_doc_build})
add_custom_command(OUTPUT ${quorvane_doc_build}/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/changelog > ${quorvane_doc_build}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/changelog VERBATIM)
set(quorvane_docs ${quorvane_doc_build}/changelog.gz)

set(QUORVANE_MAN_PAGE ${PROJECT_SOURCE_DIR}/docs/quorvane.1)
if(EXISTS ${QUORVANE_MAN_PAGE})
  add_custom_command(OUTPUT ${quorvane_doc_build}/quorvane.1.gz
    COMMAND gzip -9n -c ${QUORVANE_MAN_PAGE} > ${quorvane_doc_build}/quorvane.1.gz
    DEPENDS ${QUORVANE_MAN_PAGE} VERBATIM)
  list(APPEND quorvane_docs ${quorvane_doc_build}/quorvane.1.gz)
  install(FILES ${quorvane_doc_build}/quorvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT tool)
endif()
add_custom_target(quorvane_docs ALL DEPENDS ${quorvane_docs})
foreach(package quorvane quorvane-devserver)
  if(package STREQUAL "quorvane")
    set(component tool)
  else()
    set(component devserver)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright ${PROJECT_SOURCE_DIR}/README.md
                ${quorvane_doc_build}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
# The tool's static libcurl, OpenSSL and zlib are linked in on purpose (start-up time, no
# shared library beyond the C library): said to lintian with the reason.
install(FILES ${PROJECT_SOURCE_DIR}/docs/lintian-overrides RENAME quorvane
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT tool)

# Debian's zsh reads vendor-completions under /usr and site-functions under /usr/local. CPack
# sets the package's prefix only when it installs, so the choice is made then (file(INSTALL)
# adds DESTDIR itself), unless this variable names the directory.
set(QUORVANE_ZSH_FUNCTION_DIR "" CACHE STRING
    "Where the zsh completion _quorvane is installed (relative to the prefix); empty: chosen by prefix")

if(NOT CMAKE_CROSSCOMPILING)
  set(QUORVANE_HAS_COMPLETION ON)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/completions)
  set(outputs ${dir}/quorvane.bash ${dir}/_quorvane ${dir}/quorvane.fish)
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DQUORVANE=$<TARGET_FILE:quorvane> -DOUT=${dir}
            -P ${PROJECT_SOURCE_DIR}/cmake/GenerateCompletions.cmake
    DEPENDS quorvane ${PROJECT_SOURCE_DIR}/cmake/GenerateCompletions.cmake
    COMMENT "Writing the bash, zsh and fish completions of quorvane"
    VERBATIM)
  add_custom_target(quorvane_completions ALL DEPENDS ${outputs})
  install(FILES ${dir}/quorvane.bash RENAME quorvane
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)
  if(QUORVANE_ZSH_FUNCTION_DIR)
    install(FILES ${dir}/_quorvane DESTINATION ${QUORVANE_ZSH_FUNCTION_DIR} COMPONENT tool)
  else()
    install(CODE "
      if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/?$\")
        set(quorvane_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
      else()
        set(quorvane_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
      endif()
      file(INSTALL \"${dir}/_quorvane\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${quorvane_zsh_dir}\")" COMPONENT tool)
  endif()
  install(FILES ${dir}/quorvane.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
          COMPONENT tool)
else()
  set(QUORVANE_HAS_COMPLETION OFF)
endif()

# --- packages: `cpack` in the build directory writes quorvane_VERSION_ARCH.deb,
# quorvane-devserver_VERSION_ARCH.deb and quorvane-VERSION-Linux.tar.gz (both parts).
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quorvane")
set(CPACK_PACKAGE_CONTACT "quorvane developers <developers@quorvane.invalid>")
set(CPACK_COMPONENTS_ALL tool devserver)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quorvane)
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_NAME quorvane-devserver)
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_SUGGESTS quorvane)
# Each package's description: the synopsis, then the extended description (lines under 80).
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
    "keeps a local copy of a simulation platform workspace in step\n"
    "quorvane makes a local copy of one workspace of the simulation platform\n"
    "(init), uploads what changed and deletes what vanished (push) without\n"
    "overwriting colleagues' work, brings the platform's files back without\n"
    "losing local work (pull), and runs and follows simulations (run).")
string(CONCAT CPACK_DEBIAN_DEVSERVER_DESCRIPTION
    "local stand-in for the simulation platform, for trying quorvane\n"
    "quorvane-devserver serves the platform's storage, workspace and task\n"
    "interface on a local port from an SQLite file, so that quorvane can be\n"
    "tried and tested offline.")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before each package's own synopsis.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "quorvane makes a local copy of one workspace of the simulation platform (init), uploads\n"
    "what changed and deletes what vanished (push), brings the platform's files back without\n"
    "losing local work (pull), and runs and follows simulations (run). quorvane-devserver is a\n"
    "local stand-in for the platform, for trying the tool offline.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
