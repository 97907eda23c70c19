# The code a start runs, laid out together in release builds.
#
# A one-shot run executes some 4,800 of the program's functions, spread over its 22 MB of code.
# The kernel maps the sixteen pages around every page a start touches, so those functions kept
# about 15 MiB of the executable resident, half of the run's peak memory. Compiled with a section
# per function and linked by lld with the list in startup-order.txt (scripts/startup-order makes
# it from profiled runs), they lie side by side in a few megabytes. A function missing from a
# stale list only stays where it would have been.
# On by default where static linking is (release builds, cmake/static_libs.cmake, included first).
option(QORVA_STARTUP_ORDER "Place the functions a start runs together (needs ld.lld)" ${qorva_static_default})
if(NOT QORVA_STARTUP_ORDER)
  return()
endif()
find_program(QORVA_LLD ld.lld)
if(NOT QORVA_LLD)
  message(STATUS "ld.lld not found: the start's functions keep the default layout")
  return()
endif()

add_compile_options(-ffunction-sections -fdata-sections)
string(APPEND CMAKE_EXE_LINKER_FLAGS " -fuse-ld=lld")
set(QORVA_STARTUP_ORDER_FILE ${CMAKE_CURRENT_LIST_DIR}/startup-order.txt)

# Orders the functions of `target` (an executable) by the list.
function(qorva_startup_order target)
  if(NOT QORVA_STARTUP_ORDER OR NOT QORVA_LLD)
    return()
  endif()
  target_link_options(${target} PRIVATE "-Wl,--symbol-ordering-file=${QORVA_STARTUP_ORDER_FILE}"
                      "-Wl,--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QORVA_STARTUP_ORDER_FILE})
endfunction()
