# Installation, in three components that the Debian packages follow:
#   runtime      the shared library with its SONAME (libkiv1)
#   development  the public headers in include/kiv, the libkiv.so link, the
#                CMake package (find_package(kiv) gives kiv::kiv) and kiv.pc
#                (libkiv-dev)
#   tools        kiv and kivsim, their man pages and bash completion (kiv-tools)
include(CMakePackageConfigHelpers)

set(KIV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)
set(KIV_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${KIV_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv
        COMPONENT development)
install(TARGETS kiv EXPORT kivTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(EXPORT kivTargets NAMESPACE kiv:: FILE kivTargets.cmake
        DESTINATION ${KIV_INSTALL_CMAKEDIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kivConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kivConfig.cmake
                              INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivConfig.cmake ${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
        DESTINATION ${KIV_INSTALL_CMAKEDIR} COMPONENT development)

# The pkg-config file finds its prefix from its own place, so that an install
# with `cmake --install --prefix` elsewhere works as well.
file(RELATIVE_PATH KIV_PC_TO_PREFIX /prefix/${KIV_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" KIV_PC_TO_PREFIX "${KIV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kiv.pc.in ${PROJECT_BINARY_DIR}/kiv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kiv.pc DESTINATION ${KIV_INSTALL_PKGCONFIGDIR}
        COMPONENT development)

# The programs find the library beside them, in ../lib, unless it is in the
# system's own folder.
file(RELATIVE_PATH KIV_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set(KIV_TOOL_RPATH "$ORIGIN/${KIV_BIN_TO_LIB}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(KIV_TOOL_RPATH "")
endif()
foreach(tool kiv_tool kivsim)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "${KIV_TOOL_RPATH}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# Man pages from the programs' --help and --version (help2man) with the
# hand-written examples of tools/man/<tool>.h2m; kiv's page also has every
# subcommand's own --help (tools/man/subcommands.py), so that a new subcommand
# appears in it without an edit. Without help2man the build says so and
# installs no man pages.
if(TARGET kiv_tool AND TARGET kivsim)
  find_program(KIV_HELP2MAN help2man)
  find_package(Python3 QUIET COMPONENTS Interpreter)
  if(KIV_HELP2MAN AND Python3_FOUND)
    set(kiv_pages "")
    set(man_dir ${PROJECT_SOURCE_DIR}/tools/man)
    set(man_tools kiv kivsim)
    if(TARGET kiv_gateway_tool)
      list(APPEND man_tools kiv-gateway)
    endif()
    foreach(tool ${man_tools})
      set(target ${tool})
      set(includes --include=${man_dir}/${tool}.h2m)
      set(extra_commands "")
      set(extra_deps "")
      if(tool STREQUAL "kiv")
        set(target kiv_tool)
        set(summary "master side of a serial link to controller stations")
        set(subcommands ${PROJECT_BINARY_DIR}/man/kiv-subcommands.h2m)
        list(APPEND includes --include=${subcommands})
        set(extra_commands COMMAND ${Python3_EXECUTABLE} ${man_dir}/subcommands.py
                                   $<TARGET_FILE:kiv_tool> kiv ${subcommands})
        # `kiv gateway --help` runs the kiv-gateway beside kiv.
        if(TARGET kiv_gateway_tool)
          set(extra_deps kiv_gateway_tool)
        endif()
      elseif(tool STREQUAL "kiv-gateway")
        set(target kiv_gateway_tool)
        set(summary "publish stations' variables to an MQTT broker")
      else()
        set(summary "simulated controller station on a pseudo-terminal")
      endif()
      set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
      add_custom_command(OUTPUT ${page}
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                         ${extra_commands}
                         COMMAND ${KIV_HELP2MAN} --no-info --no-discard-stderr
                                 --name=${summary} --section=1 ${includes} --output=${page}
                                 $<TARGET_FILE:${target}>
                         DEPENDS ${target} ${extra_deps} ${man_dir}/${tool}.h2m ${man_dir}/subcommands.py
                         COMMENT "Man page of ${tool}" VERBATIM)
      list(APPEND kiv_pages ${page})
    endforeach()
    add_custom_target(kiv_man ALL DEPENDS ${kiv_pages})
    install(FILES ${kiv_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  else()
    message(STATUS "help2man or python3 not found: no man pages "
                   "(scripts/setup --package installs help2man)")
  endif()
  foreach(tool kiv kivsim)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/${tool}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
  endforeach()
endif()
