# libcurl as the target quorvane_libcurl, and SHA-256 and random bytes as quorvane_crypto
# (OpenSSL's libcrypto; Windows' own BCrypt there).
#
# By default both come from Debian's shared libraries. With QUORVANE_STATIC_DEPS the tool links a
# libcurl that has only what it uses (HTTP and HTTPS, HTTP/2, proxies, gzip), built by
# scripts/deps into a cache outside the tree, together with Debian's static OpenSSL, nghttp2 and
# zlib: the binary then needs only the C and C++ runtimes, and starts without loading the thirty
# libraries that Debian's full libcurl brings along.
add_library(quorvane_libcurl INTERFACE)
add_library(quorvane_crypto INTERFACE)
# The library paths that find_package caches belong to one choice; switching forgets them, and
# so does a build directory configured before the choice was recorded (its cached OpenSSL
# paths may be the shared libraries).
if(NOT DEFINED quorvane_static_deps_was OR NOT quorvane_static_deps_was STREQUAL QUORVANE_STATIC_DEPS)
  foreach(v OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE
            ZLIB_LIBRARY_DEBUG QUORVANE_NGHTTP2_LIB)
    unset(${v} CACHE)
  endforeach()
endif()
set(quorvane_static_deps_was "${QUORVANE_STATIC_DEPS}" CACHE INTERNAL "")
if(QUORVANE_STATIC_DEPS)
  if(NOT QUORVANE_DEPS_DIR)
    if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
      set(deps_target windows)
    else()
      set(deps_target linux)
    endif()
    message(STATUS "Building or finding the static dependencies (scripts/deps ${deps_target})")
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/deps ${deps_target}
      OUTPUT_VARIABLE deps_out RESULT_VARIABLE deps_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT deps_rc EQUAL 0)
      message(FATAL_ERROR "scripts/deps ${deps_target} failed")
    endif()
    string(REGEX REPLACE ".*\n" "" deps_dir "${deps_out}")
    set(QUORVANE_DEPS_DIR ${deps_dir} CACHE PATH "Directory made by scripts/deps" FORCE)
  endif()
  if(NOT EXISTS ${QUORVANE_DEPS_DIR}/.complete)
    message(FATAL_ERROR "QUORVANE_DEPS_DIR (${QUORVANE_DEPS_DIR}) is not a finished scripts/deps build")
  endif()
  set(curl_lib ${QUORVANE_DEPS_DIR}/lib/libcurl.a)
  target_include_directories(quorvane_libcurl SYSTEM INTERFACE ${QUORVANE_DEPS_DIR}/include)
  target_compile_definitions(quorvane_libcurl INTERFACE CURL_STATICLIB)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    find_library(QUORVANE_ZLIB_LIB NAMES libz.a REQUIRED)
    target_link_libraries(quorvane_libcurl INTERFACE ${curl_lib}
      ${QUORVANE_DEPS_DIR}/lib/libnghttp2.a ${QUORVANE_ZLIB_LIB} bcrypt ws2_32 crypt32 secur32 wldap32 normaliz iphlpapi)
    target_link_libraries(quorvane_crypto INTERFACE bcrypt)
  else()
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    set(ZLIB_USE_STATIC_LIBS TRUE)
    find_package(OpenSSL REQUIRED)
    find_package(ZLIB REQUIRED)
    find_library(QUORVANE_NGHTTP2_LIB NAMES libnghttp2.a REQUIRED)
    target_link_libraries(quorvane_libcurl INTERFACE ${curl_lib} ${QUORVANE_NGHTTP2_LIB}
      OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
    target_link_libraries(quorvane_crypto INTERFACE OpenSSL::Crypto)
  endif()
else()
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(quorvane_libcurl INTERFACE PkgConfig::CURL)
  target_link_libraries(quorvane_crypto INTERFACE OpenSSL::Crypto)
endif()
