# What the IA32 image may take, in bytes. The image check (tests/image_test.cpp and
# tests/flash_image_test.cpp) and the image suite fail past these figures, so that a
# reached footprint cannot grow back. The build is deterministic with the pinned toolchain.
set(CAPSULE_HANDOFF_TEXT_BUDGET 799)           # .text, before file alignment
set(CAPSULE_HANDOFF_PE32_BUDGET 1440)          # the PE32 file
set(CAPSULE_HANDOFF_TE_BUDGET 1112)            # the TE image flash holds
set(CAPSULE_HANDOFF_STACK_BUDGET 76)           # deepest stack by the image's own instructions
set(CAPSULE_HANDOFF_SERVICE_STACK_BUDGET 72)   # deepest stack at a service call, in the image suite

# What the variable-PPI shim's IA32 image may take, checked as the module's are.
set(VARIABLE_SHIM_TEXT_BUDGET 180)           # .text, before file alignment
set(VARIABLE_SHIM_PE32_BUDGET 830)           # the PE32 file
set(VARIABLE_SHIM_TE_BUDGET 500)             # the TE image flash holds
set(VARIABLE_SHIM_STACK_BUDGET 48)           # deepest stack by the image's own instructions, entry or service
