# Fails the documentation build on every doxygen warning except undocumented
# data members of the records (their meaning is the record's, documented there)
# and undocumented macros (the codes and version numbers, named in their groups).
file(STRINGS ${LOG} lines)
set(failures "")
foreach(line IN LISTS lines)
  if(line MATCHES "(warning|error): " AND NOT line MATCHES "\\((variable|macro definition)\\) of .* is not documented")
    string(APPEND failures "${line}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "doxygen:\n${failures}")
endif()
