# The MSVC-style import library kiv.lib beside MinGW's libkiv.dll.a, for hosts
# built with MSVC or clang-cl/lld-link: llvm-dlltool (Debian: llvm) makes it
# from the C interface's .def file (cmake/msvc-def.cmake says how). It holds
# the C functions only; the C++ classes need MinGW's ABI and libkiv.dll.a.
find_program(KIV_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(KIV_DLLTOOL)
  set(KIV_MSVC_DEF ${PROJECT_BINARY_DIR}/kiv-msvc.def)
  set(KIV_MSVC_LIB ${PROJECT_BINARY_DIR}/kiv.lib)
  add_custom_command(
    OUTPUT ${KIV_MSVC_LIB}
    COMMAND ${CMAKE_COMMAND} -DDEF=${PROJECT_SOURCE_DIR}/interface/kiv_c.def
            -DHEADER=${PROJECT_SOURCE_DIR}/interface/kiv_c.h -DOUT=${KIV_MSVC_DEF}
            -P ${CMAKE_CURRENT_LIST_DIR}/msvc-def.cmake
    COMMAND ${KIV_DLLTOOL} -m i386 -k -d ${KIV_MSVC_DEF} -l ${KIV_MSVC_LIB}
    DEPENDS ${PROJECT_SOURCE_DIR}/interface/kiv_c.def ${PROJECT_SOURCE_DIR}/interface/kiv_c.h
            ${CMAKE_CURRENT_LIST_DIR}/msvc-def.cmake
    COMMENT "MSVC import library kiv.lib" VERBATIM)
  add_custom_target(kiv_msvc_lib ALL DEPENDS ${KIV_MSVC_LIB})
  add_dependencies(kiv kiv_msvc_lib)
  install(FILES ${KIV_MSVC_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
else()
  message(STATUS "llvm-dlltool not found: no MSVC import library kiv.lib (Debian: llvm)")
endif()
