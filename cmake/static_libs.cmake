# Static linking of the libraries Debian ships as archives, for release builds.
#
# Every shared library is mapped, relocated and symbol-resolved at every start, `--version`
# included: with the dozen C++ and C libraries below and the shared libstdc++ that the C++ ones
# pull in, the loader was most of a short run's start. Linked from their archives (and libstdc++
# and libgcc statically), the program loads only libc, libm, OpenSSL, libpsl, libidn2 and md4c.
# Debian has no libunistring.a (libpsl and libidn2 need it) and no libmd4c.a; OpenSSL stays shared
# because libcurl, opened with dlopen at the first request, links the shared one and one process
# must not hold two. The modules opened with dlopen (the PDF reader, the highlighter) talk to the
# program through C interfaces and bring their own shared libstdc++.
string(TOUPPER "${CMAKE_BUILD_TYPE}" qorva_build_type)
if(qorva_build_type STREQUAL "RELEASE")
  set(qorva_static_default ON)
else()
  set(qorva_static_default OFF)
endif()
option(QORVA_STATIC_LIBS "Link the system libraries that have archives, and libstdc++, statically"
       ${qorva_static_default})
if(NOT QORVA_STATIC_LIBS)
  return()
endif()

# The archive beside a shared library path, or the path itself when there is none.
function(qorva_archive_of path out)
  string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${path}")
  if(NOT archive STREQUAL path AND EXISTS "${archive}")
    set(${out} "${archive}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

# Imported targets that name their library as a location (find modules and package configs).
function(qorva_link_archive target)
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  set(properties IMPORTED_LOCATION)
  if(configs)
    foreach(config IN LISTS configs)
      list(APPEND properties IMPORTED_LOCATION_${config})
    endforeach()
  endif()
  foreach(property IN LISTS properties)
    get_target_property(location ${target} ${property})
    if(location)
      qorva_archive_of("${location}" archive)
      set_target_properties(${target} PROPERTIES ${property} "${archive}")
    endif()
  endforeach()
endfunction()

# pkg-config targets, whose libraries are a list of paths.
function(qorva_link_archives_of_interface target)
  get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  set(archives)
  foreach(library IN LISTS libraries)
    qorva_archive_of("${library}" archive)
    list(APPEND archives "${archive}")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${archives}")
endfunction()

foreach(target PkgConfig::SODIUM PkgConfig::UUID PkgConfig::UTF8PROC PkgConfig::RE2 PkgConfig::PCRE2
               PkgConfig::LIBYAML PkgConfig::NGHTTP2)
  qorva_link_archives_of_interface(${target})
endforeach()
foreach(target ZLIB::ZLIB SQLite::SQLite3 yaml-cpp ICU::uc ICU::i18n)
  qorva_link_archive(${target})
endforeach()
# What the archives' shared forms record as their own dependencies.
find_library(QORVA_ICU_DATA_ARCHIVE libicudata.a REQUIRED)
set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${QORVA_ICU_DATA_ARCHIVE} ${CMAKE_DL_LIBS})
set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES m ${CMAKE_DL_LIBS} Threads::Threads)
set_property(TARGET PkgConfig::RE2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)

# fmt from its headers: the archive below takes the place of libfmt.so wherever fmt::fmt is linked.
add_library(qorva-fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_format.cpp)
target_include_directories(qorva-fmt SYSTEM PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
set_target_properties(qorva-fmt PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
target_link_libraries(qorva_settings INTERFACE qorva-fmt)
get_target_property(fmt_configs fmt::fmt IMPORTED_CONFIGURATIONS)
foreach(config IN LISTS fmt_configs)
  set_target_properties(fmt::fmt PROPERTIES IMPORTED_LOCATION_${config} ${CMAKE_BINARY_DIR}/lib/libqorva-fmt.a)
endforeach()
set_target_properties(fmt::fmt PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/lib/libqorva-fmt.a)

# libstdc++ and libgcc into every program; -O1 lets the linker make the symbol hash tables of the
# few shared libraries left smaller, and unused sections of the archives are dropped.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static-libstdc++ -static-libgcc -Wl,-O1 -Wl,--gc-sections")
# fmt's archive is named as a shared library's location: without this the program would carry a
# search path into the build tree that the loader tries for every library it loads.
set(CMAKE_SKIP_BUILD_RPATH ON)
