# Writes the module-definition file that llvm-dlltool turns into the MSVC
# import library kiv.lib, from interface/kiv_c.def:
#   cmake -DDEF=interface/kiv_c.def -DHEADER=interface/kiv_c.h -DOUT=kiv-msvc.def -P msvc-def.cmake
#
# kiv_c.def gives each function as `name@N == name` (MinGW's linker: the
# stdcall name, exported under the plain one). Fed to llvm-dlltool as it
# stands, `== name` makes weak aliases to an undefined __imp__name, so here
# each line becomes the bare `name@N`, which llvm-dlltool -k imports by the
# plain name. A line of any other form, or a function of kiv_c.h without a
# line, stops the build.
file(STRINGS ${DEF} lines)
set(names "")
set(out "LIBRARY kiv.dll\nEXPORTS\n")
set(in_exports FALSE)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^;")
    continue()
  elseif(line MATCHES "^(LIBRARY|NAME)( |$)")
    continue()
  elseif(line STREQUAL "EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND line MATCHES "^(kiv_[a-z0-9_]+)@([0-9]+)( *== *([a-z0-9_]+))?$")
    if(CMAKE_MATCH_4 AND NOT CMAKE_MATCH_4 STREQUAL CMAKE_MATCH_1)
      message(FATAL_ERROR "${DEF}: '${line}' exports ${CMAKE_MATCH_1} under another name")
    endif()
    list(APPEND names ${CMAKE_MATCH_1})
    string(APPEND out "  ${CMAKE_MATCH_1}@${CMAKE_MATCH_2}\n")
  else()
    message(FATAL_ERROR "${DEF}: line '${line}' is not of the form 'kiv_name@N' or "
                        "'kiv_name@N == kiv_name' (N: the bytes of the arguments)")
  endif()
endforeach()

file(STRINGS ${HEADER} declarations REGEX "^KIV_C_API .* KIV_CALL kiv_[a-z0-9_]+\\(")
set(declared "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "KIV_CALL (kiv_[a-z0-9_]+)\\(" _ "${declaration}")
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
list(SORT names)
list(SORT declared)
if(NOT names STREQUAL declared)
  set(only_def ${names})
  list(REMOVE_ITEM only_def ${declared})
  set(only_header ${declared})
  list(REMOVE_ITEM only_header ${names})
  message(FATAL_ERROR "${DEF} and ${HEADER} differ: only in the .def: '${only_def}', "
                      "only in the header: '${only_header}'")
endif()
file(WRITE ${OUT} "${out}")
