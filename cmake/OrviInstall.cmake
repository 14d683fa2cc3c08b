# Installation. Each program is installed with orvi_install_program(), which also installs its
# manual page; the desktop entry, icons and AppStream data are installed by resources/.
#
# Where a desktop follows freedesktop.org (Linux, the BSDs) programs get manual pages and the
# desktop files; Windows and macOS get the program alone (docs/building.md).
if(UNIX AND NOT APPLE)
  set(ORVI_FREEDESKTOP ON)
  find_program(ORVI_GZIP gzip REQUIRED)
else()
  set(ORVI_FREEDESKTOP OFF)
endif()

# orvi_install_program(<target>)
# Installs the executable <target> and, on freedesktop systems, its manual page
# resources/man/<target>.1.in (version and date filled in), gzipped as Debian wants it: -n keeps
# the name and time stamp out of the gzip header, so the package comes out the same every time.
function(orvi_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} BUNDLE DESTINATION .)
  if(NOT ORVI_FREEDESKTOP)
    return()
  endif()
  if(CMAKE_STRIP)
    # A stripped install (the package's) also drops the compilers' ident strings, as dh_strip does.
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  configure_file(${PROJECT_SOURCE_DIR}/resources/man/${target}.1.in ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${ORVI_GZIP} -9nkf ${page}
    DEPENDS ${page}
    COMMENT "Compressing the manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
