# The suite runner (suite_runner, suite_ways) and suite-run, its command for a folder of
# scenarios; included by the default build's tests and by the 32-bit build's.
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
add_library(capsule_suite_runner STATIC ${CMAKE_CURRENT_LIST_DIR}/suite_runner.cpp ${CMAKE_CURRENT_LIST_DIR}/suite_ways.cpp)
target_include_directories(capsule_suite_runner PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(capsule_suite_runner PUBLIC capsule_scenario capsule_flash_writers nlohmann_json::nlohmann_json)
target_compile_options(capsule_suite_runner PRIVATE -Wall -Wextra -Werror)

add_executable(suite-run ${CMAKE_CURRENT_LIST_DIR}/suite_run.cpp)
target_link_libraries(suite-run PRIVATE capsule_suite_runner CLI11::CLI11)
target_compile_options(suite-run PRIVATE -Wall -Wextra -Werror)
