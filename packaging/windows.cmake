# Release package for a site (CPack zip): the driver DLL, a sample
# initialisation file and the installation note; in tools\ the command-line
# host and the station simulator with the simulated QELPRO.dll and
# ZQVWNMM.dll and a copy of the driver, a folder of their own so that nobody
# installs the simulated libraries over the host's; in licences\ the
# licences of what the programs link in. Built by `make package-win32`.
install(FILES $<TARGET_FILE:ZQVWNOMC> DESTINATION .)
if(TARGET zqvomc AND TARGET omc-sim)
  install(FILES $<TARGET_FILE:zqvomc> $<TARGET_FILE:omc-sim> $<TARGET_FILE:ZQVWNOMC> $<TARGET_FILE:QELPRO>
                $<TARGET_FILE:ZQVWNMM> DESTINATION tools)
  # Debian's copyright files of the header-only CLI11 and of the MinGW-w64
  # runtime linked in statically (libstdc++ and libgcc under the GCC Runtime
  # Library Exception, the mingw-w64 C runtime and winpthreads).
  foreach(licence "CLI11.txt=/usr/share/doc/libcli11-dev/copyright"
                  "GCC-runtime.txt=/usr/share/doc/gcc-mingw-w64-base/copyright"
                  "mingw-w64-runtime.txt=/usr/share/doc/mingw-w64-i686-dev/copyright")
    string(REPLACE "=" ";" pair ${licence})
    list(GET pair 0 name)
    list(GET pair 1 source)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "licence file ${source} missing: run scripts/setup-windows.sh")
    endif()
    configure_file(${source} ${CMAKE_BINARY_DIR}/package-files/licences/${name} COPYONLY)
    install(FILES ${CMAKE_BINARY_DIR}/package-files/licences/${name} DESTINATION licences)
  endforeach()
endif()
# The text files with Windows line ends (the driver reads either).
foreach(text zqvOMC01.int INSTALL.txt)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${text} ${CMAKE_BINARY_DIR}/package-files/${text} @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/package-files/${text} DESTINATION .)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zqvomc)
set(CPACK_PACKAGE_VENDOR zqvomc)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OMC 2650 station driver for the host system (ZQVWNOMC.dll)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME zqvomc-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
