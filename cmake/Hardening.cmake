# Debian's hardening flags, as dpkg-buildflags gives them to every package: fortified
# libc calls, the stack protector, format checks, read-only relocations bound at start.
# Optimisation and debug information stay the build type's. Builds for the sanitizers and
# the fuzzers go without: fortification needs optimisation, and their instrumentation
# does its own checks. The program is linked position-independent on any compiler.

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS AND NOT VANTLE_SANITIZE AND NOT VANTLE_FUZZ)
  function(vantle_debian_flags variable out)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env
        "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
        "DEB_${variable}_MAINT_STRIP=-g -O2"
        ${DPKG_BUILDFLAGS} --get ${variable}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()

  vantle_debian_flags(CPPFLAGS cppflags)
  vantle_debian_flags(CXXFLAGS cxxflags)
  vantle_debian_flags(LDFLAGS ldflags)
  # _FORTIFY_SOURCE warns without optimisation, and the build treats warnings as errors.
  foreach(flag IN LISTS cppflags)
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
    else()
      add_compile_options(${flag})
    endif()
  endforeach()
  add_compile_options(${cxxflags})
  add_link_options(${ldflags})
endif()
