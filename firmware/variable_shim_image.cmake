# The variable-PPI shim's IA32 PE32 image, built as the module's is (included from
# firmware/CMakeLists.txt, after it): freestanding, optimised for size, sections aligned as
# in the file so that it runs in place; the build fails if its objects hold writable data or
# call anything outside themselves.
set(shim_image ${CMAKE_CURRENT_BINARY_DIR}/VariableShimPei.efi)
set(shim_image_map ${CMAKE_CURRENT_BINARY_DIR}/VariableShimPei.map)

# Its own objects, sections split as the module's are so that the link keeps only what is used.
compile_ia32_objects(shim_objects variable_shim "the variable shim's" module_flags ${VARIABLE_SHIM_SOURCES})

set(shim_checks ${CMAKE_CURRENT_BINARY_DIR}/variable_shim/checks.stamp)
add_custom_command(
  OUTPUT ${shim_checks}
  COMMAND ${CMAKE_COMMAND} -DSIZE=${CAPSULE_HANDOFF_SIZE} "-DOBJECTS=${shim_objects}" -DSTAMP=${shim_checks}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_no_writable_data.cmake
  COMMAND ${CMAKE_COMMAND} -DNM=${CAPSULE_HANDOFF_NM} "-DOBJECTS=${shim_objects}" "-DWHAT=the IA32 variable shim"
          -DSTAMP=${shim_checks} -P ${CMAKE_CURRENT_SOURCE_DIR}/check_self_contained.cmake
  DEPENDS ${shim_objects} ${CMAKE_CURRENT_SOURCE_DIR}/check_no_writable_data.cmake
          ${CMAKE_CURRENT_SOURCE_DIR}/check_self_contained.cmake
  COMMENT "Checking that the shim's IA32 objects hold no writable data and call only each other"
  VERBATIM)

add_custom_command(
  OUTPUT ${shim_image} ${shim_image_map}
  COMMAND ${CAPSULE_HANDOFF_LLD_LINK} /nologo /machine:x86 /nodefaultlib /subsystem:efi_boot_service_driver
          /entry:VariableShimPeimEntry /align:32 /filealign:32 /fixed:no /dynamicbase /opt:ref /opt:icf
          /merge:.data=.rdata /timestamp:0 /debug:none /map:${shim_image_map} /out:${shim_image} ${shim_objects}
  DEPENDS ${shim_objects} ${shim_checks}
  COMMENT "Linking VariableShimPei.efi"
  VERBATIM)

set(shim_te ${CMAKE_CURRENT_BINARY_DIR}/VariableShimPei.te)
set(shim_ffs ${CMAKE_CURRENT_BINARY_DIR}/VariableShimPei.ffs)
# The flash image of a platform that installs only the newer variable PPI: the shim's file
# ahead of the module's in the PEIM volume.
set(shim_flash ${CMAKE_CURRENT_BINARY_DIR}/FlashWithShim.fd)
add_custom_command(
  OUTPUT ${shim_te} ${shim_ffs} ${shim_flash}
  COMMAND capsule-flash-files ${image} --shim ${shim_image} --shim-te ${shim_te} --shim-ffs ${shim_ffs}
          --flash ${shim_flash}
  DEPENDS ${image} ${shim_image} capsule-flash-files
  COMMENT "Writing VariableShimPei.te, VariableShimPei.ffs and FlashWithShim.fd"
  VERBATIM)
add_custom_target(variable_shim_image ALL DEPENDS ${shim_image} ${shim_image_map} ${shim_te} ${shim_ffs} ${shim_flash})

set(VARIABLE_SHIM_IMAGE ${shim_image} PARENT_SCOPE)
set(VARIABLE_SHIM_IMAGE_MAP ${shim_image_map} PARENT_SCOPE)
set(VARIABLE_SHIM_TE_IMAGE ${shim_te} PARENT_SCOPE)
set(VARIABLE_SHIM_FFS_FILE ${shim_ffs} PARENT_SCOPE)
set(VARIABLE_SHIM_FLASH_IMAGE ${shim_flash} PARENT_SCOPE)
