# What `cmake --install` puts in place, and the packages CPack makes from it:
#   bin/quorvane, bin/quorvane-devserver
#   share/man/man1/quorvane.1
#   completion scripts for bash, zsh and fish, written at build time by the built tool
#   (`quorvane completion SHELL`), so they always match its command table.
include(GNUInstallDirs)

install(TARGETS quorvane quorvane-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(QUORVANE_MAN_PAGE ${PROJECT_SOURCE_DIR}/docs/quorvane.1)
if(EXISTS ${QUORVANE_MAN_PAGE})
  install(FILES ${QUORVANE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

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
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  if(QUORVANE_ZSH_FUNCTION_DIR)
    install(FILES ${dir}/_quorvane DESTINATION ${QUORVANE_ZSH_FUNCTION_DIR})
  else()
    install(CODE "
      if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/?$\")
        set(quorvane_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
      else()
        set(quorvane_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
      endif()
      file(INSTALL \"${dir}/_quorvane\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${quorvane_zsh_dir}\")")
  endif()
  install(FILES ${dir}/quorvane.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
else()
  set(QUORVANE_HAS_COMPLETION OFF)
endif()

# --- packages: `cpack` in the build directory writes quorvane_VERSION_ARCH.deb and
# quorvane-VERSION-Linux.tar.gz.
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quorvane")
set(CPACK_PACKAGE_CONTACT "quorvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps a local copy of a simulation platform workspace in step with the platform")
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
