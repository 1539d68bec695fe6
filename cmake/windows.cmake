# The libraries of the Windows build, under the names the Linux build finds them by, so a unit's
# CMakeLists.txt is the same for both. OpenSSL, libcurl, libmosquitto and cpp-httplib's single
# header come from scripts/windows-deps (cached outside the checkout); {fmt} and nlohmann/json are
# the Linux packages' headers, and GoogleTest is built from Debian's sources.

if(NOT CORVANE_WINDOWS_DEPS)
  message(STATUS "Windows libraries: running scripts/windows-deps (the first run compiles for several minutes)")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps
    OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE deps_result)
  if(NOT deps_result EQUAL 0 OR NOT EXISTS "${deps}/lib/libssl.a")
    message(FATAL_ERROR "scripts/windows-deps failed; run it by hand to see why")
  endif()
  set(CORVANE_WINDOWS_DEPS "${deps}" CACHE PATH "Cross-built Windows libraries (include/ and lib/)")
endif()
set(deps "${CORVANE_WINDOWS_DEPS}")

# Only these folders of the Linux headers: the rest of /usr/include must never reach a Windows build.
set(host_headers "${PROJECT_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
foreach(dir fmt nlohmann)
  file(CREATE_LINK /usr/include/${dir} "${host_headers}/${dir}" SYMBOLIC)
endforeach()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

function(corvane_win_lib target lib)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${deps}/lib/${lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${deps}/include")
endfunction()

corvane_win_lib(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32 bcrypt)
corvane_win_lib(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

corvane_win_lib(CURL::libcurl libcurl.a)
set_property(TARGET CURL::libcurl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL z ws2_32 crypt32 bcrypt wldap32)

add_library(PkgConfig::MOSQUITTO STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::MOSQUITTO PROPERTIES IMPORTED_LOCATION "${deps}/lib/libmosquitto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${deps}/include" INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;Threads::Threads;ws2_32")

add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${deps}/include"
  INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_ZLIB_SUPPORT"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;z;ws2_32;crypt32")

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${host_headers}"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${host_headers}")

# GoogleTest from Debian's sources; its targets bring the GTest:: names with them.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# A path of this machine as the Windows programs see it: under Wine the whole file system is Z:.
function(corvane_windows_path out path)
  if(CMAKE_CROSSCOMPILING)
    string(REPLACE "/" "\\\\" path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
