# API documentation from the public headers with Doxygen: the target kiv_docs
# writes BUILD/docs/html and fails on any warning but an undocumented data
# member: an undocumented public function or class fails it. Without doxygen there is no such target.
find_package(Doxygen QUIET)
find_package(Python3 QUIET COMPONENTS Interpreter)
if(DOXYGEN_FOUND AND Python3_FOUND)
  set(KIV_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  string(REPLACE ";" " " KIV_DOCS_INPUT "${KIV_PUBLIC_HEADERS}")
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KIV_DOCS_DIR}/Doxyfile @ONLY)
  add_custom_target(kiv_docs
                    COMMAND ${DOXYGEN_EXECUTABLE} ${KIV_DOCS_DIR}/Doxyfile
                    COMMAND ${CMAKE_COMMAND} -DLOG=${KIV_DOCS_DIR}/warnings.log
                            -P ${PROJECT_SOURCE_DIR}/docs/check-warnings.cmake
                    WORKING_DIRECTORY ${KIV_DOCS_DIR}
                    DEPENDS ${KIV_PUBLIC_HEADERS}
                    COMMENT "API documentation (doxygen)" VERBATIM)
else()
  message(STATUS "doxygen or python3 not found: no kiv_docs target "
                 "(scripts/setup --package installs doxygen)")
endif()
