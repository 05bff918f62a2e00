# The host package: `cmake --install` puts the module's host library, the PEI Foundation, the
# host platform and the scenario layer, with the headers they need and nothing else, under
# the prefix, and a CMake package for find_package(CapsuleHandoff CONFIG):
#   CapsuleHandoff::module     the module (capsule_handoff/capsule_handoff.h: the entry point)
#   CapsuleHandoff::platform   the host's port of the Foundation (sim/platform.h), with the
#                              Foundation (CapsuleHandoff::foundation) and the records
#   CapsuleHandoff::scenario   a boot as data and the platform set up for it
#                              (scenario/scenario_json.h, scenario/scenario_platform.h)
# The other targets are what those link against. docs/integrating.md shows an outside project.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CAPSULE_HANDOFF_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/capsule-handoff)
set(CAPSULE_HANDOFF_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CapsuleHandoff)

set_target_properties(records_pei PROPERTIES EXPORT_NAME records)
set_target_properties(capsule_handoff PROPERTIES EXPORT_NAME module)
set_target_properties(capsule_flash_readers PROPERTIES EXPORT_NAME flash_readers)
set_target_properties(capsule_foundation PROPERTIES EXPORT_NAME foundation)
set_target_properties(capsule_sim PROPERTIES EXPORT_NAME platform)
set_target_properties(capsule_names PROPERTIES EXPORT_NAME names)
set_target_properties(capsule_scenario PROPERTIES EXPORT_NAME scenario)
install(TARGETS records_pei capsule_handoff capsule_flash_readers capsule_foundation capsule_sim capsule_names
                capsule_scenario
        EXPORT CapsuleHandoffTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CAPSULE_HANDOFF_INCLUDE_DIR})

# The public headers and every header they include, by folder; the outside project's build in
# the tests fails if one is missing.
set(public_headers
    capsule_handoff/capsule_handoff.h
    flash/firmware_volume_reader.h flash/flash_view.h flash/text.h flash/variable_store_reader.h
    foundation/event_stream.h foundation/foundation.h
    pei/capsule_handoff_c.h pei/capsule_handoff_ppi.h pei/foundation_services.h pei/pei_services.h
    pei/read_only_variable2_ppi.h pei/read_only_variable_ppi.h
    records/base_types.h records/boot_mode.h records/capsule.h records/capsule_handoff_file.h
    records/capsule_update_variable.h records/dependency.h records/firmware_volume.h records/guid.h records/hob.h
    records/pe_image.h records/pei_apriori.h records/status.h records/status_code.h records/unaligned.h
    records/variable_store.h
    scenario/scenario.h scenario/scenario_json.h scenario/scenario_platform.h scenario/stand_ins.h
    sim/dispatch_trace.h sim/event_codec.h sim/flash_contents.h sim/guid_and_hex.h sim/physical_memory.h
    sim/platform.h sim/run_trace.h)
foreach(header ${public_headers})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CAPSULE_HANDOFF_INCLUDE_DIR}/${folder})
endforeach()
# The schemas of the simulator's JSON report and listing, for a CI that validates them.
install(FILES ${PROJECT_SOURCE_DIR}/docs/schemas/report.schema.json ${PROJECT_SOURCE_DIR}/docs/schemas/flash-listing.schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/capsule-handoff/schemas)

install(EXPORT CapsuleHandoffTargets NAMESPACE CapsuleHandoff:: DESTINATION ${CAPSULE_HANDOFF_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/CapsuleHandoffConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/CapsuleHandoffConfig.cmake
                              INSTALL_DESTINATION ${CAPSULE_HANDOFF_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CapsuleHandoffConfigVersion.cmake VERSION 1.0
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CapsuleHandoffConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/CapsuleHandoffConfigVersion.cmake
        DESTINATION ${CAPSULE_HANDOFF_PACKAGE_DIR})
