# Release package for a site (CPack zip): the driver DLL, a sample
# initialisation file and the installation note. Built by `make package-win32`.
install(FILES $<TARGET_FILE:ZQVWNOMC> DESTINATION .)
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
