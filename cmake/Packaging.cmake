# Packages.
#
# Linux: the Debian packages come from debian/ (debhelper), built by
# scripts/package: libkiv1, libkiv-dev, kiv-tools, python3-kiv, libkiv-doc and
# the debug symbols of the first and the third.
#
# Windows (the MinGW cross build): `cpack -G ZIP` in the build folder writes
# kiv-<version>-win32.zip with bin/kiv.dll, lib/libkiv.dll.a and lib/libkiv.a
# (MinGW), lib/kiv.lib (MSVC and other linkers), include/kiv/, README.txt (what
# a host needs), LICENSE and examples/.
if(NOT WIN32)
  return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT development)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/zip-README.txt DESTINATION . RENAME README.txt
        COMPONENT development)
# A MinGW host linked with -static (its runtime inside it, so that it needs
# nothing beside kiv.dll) finds no libkiv.dll.a: ld then looks for libkiv.a and
# kiv.lib, and kiv.lib holds the C functions only. The import library goes
# under that name too.
if(MINGW)
  install(FILES $<TARGET_LINKER_FILE:kiv> DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME libkiv.a
          COMPONENT development)
endif()
file(GLOB KIV_EXAMPLES LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/examples/*)
install(FILES ${KIV_EXAMPLES} DESTINATION examples COMPONENT development)

set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "kiv developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win32)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
