# Installation: the public headers flattened into include/kiv (they include each
# other by bare name), the shared library with its SONAME, the programs, a CMake
# package (find_package(kiv) gives kiv::kiv) and a pkg-config file kiv.pc.
include(CMakePackageConfigHelpers)

set(KIV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kiv)
set(KIV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)
set(KIV_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

file(GLOB KIV_RECORD_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/records/*.h)
file(GLOB KIV_JOB_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/jobs/*.h)
set(KIV_PUBLIC_HEADERS
    ${PROJECT_SOURCE_DIR}/interface/KivManager.h
    ${PROJECT_SOURCE_DIR}/interface/KivMessageSink.h
    ${PROJECT_SOURCE_DIR}/interface/kiv_c.h
    ${KIV_RECORD_HEADERS}
    ${PROJECT_SOURCE_DIR}/platform/KivExport.h
    ${PROJECT_SOURCE_DIR}/platform/HostMessage.h
    ${PROJECT_SOURCE_DIR}/platform/Mutex.h
    ${PROJECT_SOURCE_DIR}/platform/Deadline.h
    ${PROJECT_SOURCE_DIR}/platform/SerialPort.h
    ${PROJECT_SOURCE_DIR}/platform/SystemError.h
    ${PROJECT_SOURCE_DIR}/platform/Notice.h
    ${KIV_JOB_HEADERS}
    ${PROJECT_SOURCE_DIR}/link/FrameTrace.h)
install(FILES ${KIV_PUBLIC_HEADERS} DESTINATION ${KIV_INSTALL_INCLUDEDIR})

target_include_directories(kiv INTERFACE $<INSTALL_INTERFACE:${KIV_INSTALL_INCLUDEDIR}>)
install(TARGETS kiv EXPORT kivTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT kivTargets NAMESPACE kiv:: FILE kivTargets.cmake
        DESTINATION ${KIV_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kivConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kivConfig.cmake
                              INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivConfig.cmake ${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
        DESTINATION ${KIV_INSTALL_CMAKEDIR})

# The pkg-config file finds its prefix from its own place, so that an install
# with `cmake --install --prefix` elsewhere works as well.
file(RELATIVE_PATH KIV_PC_TO_PREFIX /prefix/${KIV_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" KIV_PC_TO_PREFIX "${KIV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kiv.pc.in ${PROJECT_BINARY_DIR}/kiv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kiv.pc DESTINATION ${KIV_INSTALL_PKGCONFIGDIR})

# The programs find the library beside them, in ../lib.
file(RELATIVE_PATH KIV_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
if(TARGET kiv_tool)
  set_target_properties(kiv_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${KIV_BIN_TO_LIB}")
  install(TARGETS kiv_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
