# cmake -DREADELF=<readelf> -DLIBRARY=<shared library> -P checkNoTls.cmake
#
# Fails when the library carries thread-local storage: a TLS program header, or the STATIC_TLS
# flag of its dynamic section (code compiled for the initial-exec model). A host that loads the
# library after its start has only a few hundred bytes of static TLS to spare for all such
# libraries together, and the leak checker of the sanitizer builds walks the dynamic TLS of
# every thread at exit. Per-thread state of the code in the shared libraries goes through
# quelt::ThreadLocal / ThreadLocalObject (apps/quelt/lib/base/threadLocal.h).
foreach(variable READELF LIBRARY)
  if(NOT ${variable})
    message(FATAL_ERROR "checkNoTls.cmake: ${variable} is not given")
  endif()
endforeach()

function(readelf options output)
  execute_process(COMMAND ${READELF} ${options} ${LIBRARY}
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${READELF} ${options} ${LIBRARY} failed: ${errors}")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

readelf(-lW segments)
readelf(-dW dynamic)
set(faults "")
if(segments MATCHES "\n +TLS +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +(0x[0-9a-f]+)")
  list(APPEND faults "a TLS segment of ${CMAKE_MATCH_1} bytes")
endif()
if(dynamic MATCHES "STATIC_TLS")
  list(APPEND faults "the STATIC_TLS flag")
endif()
if(faults)
  # The variables that make it up.
  readelf("-sW;-C" symbols)
  string(REPLACE "\n" ";" lines "${symbols}")
  set(variables "")
  foreach(line IN LISTS lines)
    # "  Num: Value Size Type Bind Vis Ndx Name": TLS objects that the library defines.
    set(entry "^ *[0-9]+: [0-9a-f]+ +[0-9]+ TLS +[A-Z]+ +[A-Z]+ +[0-9]+ ")
    if(line MATCHES "${entry}")
      string(REGEX REPLACE "${entry}" "" name "${line}")
      list(APPEND variables "${name}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES variables)
  list(JOIN faults " and " what)
  list(JOIN variables "\n  " names)
  # Told unformatted: an error message is wrapped at a width that moves with the path's length.
  message(NOTICE "${LIBRARY} carries thread-local storage: ${what}; its variables:\n"
    "  ${names}\n"
    "Use quelt::ThreadLocal or ThreadLocalObject (base/threadLocal.h) instead of thread_local.")
  message(FATAL_ERROR "thread-local storage in ${LIBRARY}")
endif()
message(STATUS "${LIBRARY}: no thread-local storage")
