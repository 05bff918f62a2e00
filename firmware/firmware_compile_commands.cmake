# The compile commands of firmware code that custom commands build (the IA32 module, flash
# readers and Foundation in firmware/, the emulated PC's test firmware in machine/), which
# CMake's own compile_commands.json leaves out: written to
# build/.../firmware-compile-commands/compile_commands.json for the analysers
# (scripts/analyze-firmware), each with the very flags its object is built with.

# Records that SOURCE is compiled by the compiler and flags in ARGN.
function(capsule_firmware_compile_command SOURCE)
  set(arguments "")
  foreach(argument ${ARGN} -c ${SOURCE})
    string(REPLACE "\\" "\\\\" argument "${argument}")
    string(REPLACE "\"" "\\\"" argument "${argument}")
    string(APPEND arguments "\"${argument}\", ")
  endforeach()
  string(REGEX REPLACE ", $" "" arguments "${arguments}")
  set_property(GLOBAL APPEND_STRING PROPERTY CAPSULE_FIRMWARE_COMPILE_COMMANDS
               "  {\"directory\": \"${CMAKE_CURRENT_BINARY_DIR}\", \"file\": \"${SOURCE}\", \"arguments\": [${arguments}]},\n")
endfunction()

# Writes what was recorded, once every folder has been configured.
function(capsule_write_firmware_compile_commands)
  get_property(entries GLOBAL PROPERTY CAPSULE_FIRMWARE_COMPILE_COMMANDS)
  string(REGEX REPLACE ",\n$" "\n" entries "${entries}")
  file(WRITE ${PROJECT_BINARY_DIR}/firmware-compile-commands/compile_commands.json "[\n${entries}]\n")
endfunction()
