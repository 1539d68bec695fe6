# libcurl built for what the programs use (scripts/small-curl, cached outside the checkout):
# HTTP and HTTPS over the system's OpenSSL, linked statically. Debian's own libcurl loads a dozen
# libraries the programs never use, about 4 MB of the agent's resident memory. When the small
# build can't be had (no network to Debian's archive), the system's libcurl serves, with a warning.
option(CORVANE_SMALL_CURL "Link libcurl built by scripts/small-curl instead of the system's" ON)
if(CORVANE_SMALL_CURL AND NOT CORVANE_CURL_PREFIX)
  message(STATUS "libcurl: running scripts/small-curl (the first run compiles for a minute or two)")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/small-curl
                  OUTPUT_VARIABLE small_curl OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE small_curl_rc)
  if(small_curl_rc EQUAL 0 AND EXISTS "${small_curl}/lib/libcurl.a")
    set(CORVANE_CURL_PREFIX "${small_curl}" CACHE PATH "libcurl built by scripts/small-curl (include/ and lib/)")
  else()
    message(WARNING "scripts/small-curl failed; linking the system's libcurl, which makes the agent about 4 MB larger in memory")
  endif()
endif()
if(CORVANE_SMALL_CURL AND CORVANE_CURL_PREFIX)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${CORVANE_CURL_PREFIX}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${CORVANE_CURL_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads"
    # Its functions sit in sections of their own: keep only those called.
    INTERFACE_LINK_OPTIONS "LINKER:--gc-sections")
  message(STATUS "libcurl: ${CORVANE_CURL_PREFIX}")
else()
  find_package(CURL REQUIRED)
endif()
