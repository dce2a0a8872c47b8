# Shared build helpers: system libraries as imported targets, and the per-folder library and test rules.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswresample libswscale libavfilter)
pkg_check_modules(FFTW REQUIRED IMPORTED_TARGET fftw3 fftw3f)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBARCHIVE IMPORTED_TARGET libarchive)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(pugixml REQUIRED)

# bv_library(<folder> [DEPS targets...]): static library bv_<folder> from every .cpp in the folder.
# Sources whose name ends in "_module.cpp" are left out: they build separately loaded modules.
function(bv_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_module\\.cpp$")
  add_library(bv_${folder} STATIC ${srcs})
  target_include_directories(bv_${folder} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(bv_${folder} PUBLIC ${ARG_DEPS})
endfunction()

# bv_tests(<folder> [DEPS targets...]): one test executable test_<folder> from tests/<folder>/*.cpp.
# Suites whose name ends in "E2E" (processes, media, servers) get the label e2e, the rest unit.
function(bv_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  add_executable(test_${folder} ${srcs})
  target_include_directories(test_${folder} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${folder} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${folder} PRIVATE
    BV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BV_REFERENCE_DIR="${CMAKE_SOURCE_DIR}/../shared/reference")
  gtest_discover_tests(test_${folder} TEST_FILTER "-*E2E*" DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit TIMEOUT 600)
  gtest_discover_tests(test_${folder} TEST_FILTER "*E2E*" DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS e2e TIMEOUT 900)
endfunction()
