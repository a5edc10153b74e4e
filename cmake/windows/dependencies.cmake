# The libraries of the Windows build, made at configure time from the build machine's own
# packages: Boost, spdlog and fmt are header-only, GoogleTest is built from Debian's sources,
# and Windows CNG takes OpenSSL's place. Included by the top-level file on WIN32.

# Only the three header trees are reachable, through a folder that holds links to them and
# nothing else, so none of the build machine's C library headers can stand in for mingw's.
set(ovenna_windows_include ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${ovenna_windows_include})
foreach(tree boost spdlog fmt)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: install the Boost 1.81, spdlog and fmt development packages")
  endif()
  file(CREATE_LINK /usr/include/${tree} ${ovenna_windows_include}/${tree} SYMBOLIC)
endforeach()

# Windows 10 and later; no min/max macros; Beast's and Asio's larger files need more sections
# than the default object format holds.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
add_compile_options(-Wa,-mbig-obj)
# One program file without companion DLLs: the C++ runtime and the threads library go in.
add_link_options(-static)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${ovenna_windows_include})
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# Boost.JSON and Boost.URL compiled from their headers, once, in a library of their own.
set(ovenna_boost_sources ${CMAKE_BINARY_DIR}/windows-boost-sources.cpp)
file(WRITE ${ovenna_boost_sources}.in
     "// Boost.JSON and Boost.URL, header-only: their sources compiled in this one file.\n"
     "#include <boost/json/src.hpp>\n"
     "#include <boost/url/src.hpp>\n")
configure_file(${ovenna_boost_sources}.in ${ovenna_boost_sources} COPYONLY)
add_library(ovenna_boost_sources STATIC ${ovenna_boost_sources})
target_link_libraries(ovenna_boost_sources PUBLIC Boost::headers)
target_compile_options(ovenna_boost_sources PRIVATE -w)
add_library(Boost::json ALIAS ovenna_boost_sources)
add_library(Boost::url ALIAS ovenna_boost_sources)

add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog SYSTEM INTERFACE ${ovenna_windows_include})
target_compile_definitions(spdlog::spdlog INTERFACE FMT_HEADER_ONLY)

# zlib from Debian's mingw-w64 package (libz-mingw-w64-dev), linked statically like the rest.
if(NOT EXISTS /usr/x86_64-w64-mingw32/lib/libz.a)
  message(FATAL_ERROR "/usr/x86_64-w64-mingw32/lib/libz.a is missing: install libz-mingw-w64-dev")
endif()
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a)

# uchardet (the subtitle files' encodings), SQLite and TagLib (the library index), built with
# mingw-w64 from Debian's source packages into the build folder by scripts/windows-deps.sh (run
# by test-windows.sh and package.sh), linked statically. uchardet and TagLib are taken under the
# MPL 1.1 of their licences, which allows static linking; SQLite is in the public domain. Each
# one's licence text is NAME/COPYING there.
foreach(library uchardet/lib/libuchardet.a sqlite3/lib/libsqlite3.a taglib/lib/libtag.a
        kissfft/lib/libkissfft-float.a)
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/${library})
    message(FATAL_ERROR "${CMAKE_BINARY_DIR}/${library} is missing: run scripts/test-windows.sh, which builds it")
  endif()
endforeach()
add_library(uchardet::uchardet STATIC IMPORTED)
set_target_properties(uchardet::uchardet PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/uchardet/lib/libuchardet.a)
target_include_directories(uchardet::uchardet SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/uchardet/include)
add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/sqlite3/lib/libsqlite3.a)
target_include_directories(SQLite::SQLite3 SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/sqlite3/include)
add_library(TagLib::TagLib STATIC IMPORTED)
set_target_properties(TagLib::TagLib PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/taglib/lib/libtag.a)
target_include_directories(TagLib::TagLib SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/taglib/include
                           ${CMAKE_BINARY_DIR}/taglib/include/taglib)
target_compile_definitions(TagLib::TagLib INTERFACE TAGLIB_STATIC)
target_link_libraries(TagLib::TagLib INTERFACE ZLIB::ZLIB)
# KissFFT (BSD licence), in single precision as Debian's libkissfft-float.
add_library(kissfft::kissfft STATIC IMPORTED)
set_target_properties(kissfft::kissfft PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/kissfft/lib/libkissfft-float.a)
target_include_directories(kissfft::kissfft SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/kissfft/include)
target_compile_definitions(kissfft::kissfft INTERFACE kiss_fft_scalar=float)

# In place of OpenSSL: CNG (bcrypt) for digests and random bytes; the IP helper for the
# network interfaces.
set(ovenna_system_libraries bcrypt iphlpapi)

if(OVENNA_TESTS)
  set(ovenna_googletest /usr/src/googletest)
  if(NOT EXISTS ${ovenna_googletest}/CMakeLists.txt)
    message(FATAL_ERROR "${ovenna_googletest} is missing: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${ovenna_googletest} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest's own build names its targets GTest::... as find_package(GTest) does.
  foreach(library gtest gmock gtest_main)
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()
endif()
