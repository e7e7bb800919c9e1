# Libraries shared by many areas. Each is an imported target; areas link what they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(ZLIB REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Backups: the password's key is derived with Argon2id.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# libosip2: the SIP message parser and the four transaction state machines.
pkg_check_modules(OSIP2 REQUIRED IMPORTED_TARGET libosip2)
# Knowledge documents: libarchive (the DOCX package), expat (its XML), gumbo (web pages).
find_package(LibArchive REQUIRED)
find_package(EXPAT REQUIRED)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)

# date/tz.h from libhowardhinnant-date-dev, reading the system tzdata.
find_path(HH_DATE_INCLUDE date/tz.h REQUIRED)
find_library(HH_DATE_TZ_LIB NAMES date-tz REQUIRED)
add_library(hh_date_tz INTERFACE)
target_include_directories(hh_date_tz INTERFACE ${HH_DATE_INCLUDE})
target_link_libraries(hh_date_tz INTERFACE ${HH_DATE_TZ_LIB})
target_compile_definitions(hh_date_tz INTERFACE USE_OS_TZDB=1 HAS_REMOTE_API=0)

if(VORTELL_TESTS OR VORTELL_OPTIMISED_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VORTELL_BENCH)
  find_package(benchmark REQUIRED)
endif()
