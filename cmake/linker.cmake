# The linker. The sanitizer builds' test programs are hundreds of megabytes each; GNU ld spends
# most of a link writing them out, mold (or lld) links them several times faster. LINKHOST_LINKER
# names one ("mold", "lld", "bfd", ...); "auto" takes mold, else lld, else the compiler's default.
# A named linker the compiler cannot use is an error; "auto" only ever falls back.
set(LINKHOST_LINKER auto CACHE STRING
  "Linker for -fuse-ld= (auto: mold, else lld, else the compiler's default; default: no flag)")

include(CheckLinkerFlag)

function(linkhost_choose_linker)
  if(LINKHOST_LINKER STREQUAL "default")
    return()
  endif()
  if(LINKHOST_LINKER STREQUAL "auto")
    set(candidates mold lld)
  else()
    set(candidates ${LINKHOST_LINKER})
  endif()
  foreach(linker IN LISTS candidates)
    check_linker_flag(CXX "-fuse-ld=${linker}" LINKHOST_HAVE_LD_${linker})
    if(LINKHOST_HAVE_LD_${linker})
      add_link_options("-fuse-ld=${linker}")
      message(STATUS "Linker: ${linker}")
      return()
    endif()
  endforeach()
  if(NOT LINKHOST_LINKER STREQUAL "auto")
    message(FATAL_ERROR "LINKHOST_LINKER=${LINKHOST_LINKER}: the compiler cannot link with it")
  endif()
  message(STATUS "Linker: the compiler's default (neither mold nor lld found; scripts/bootstrap "
                 "installs mold)")
endfunction()
linkhost_choose_linker()
