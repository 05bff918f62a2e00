/* The module's contract for platform firmware written in C (C99): the hand-off PPI that a
 * platform module provides and the module calls, its GUID, the update variable the module
 * reads, the status code it may report, and the name of the module's own file in a firmware
 * volume. Nothing beyond <stdint.h> and <stddef.h>.
 *
 * The UEFI base types these need are declared here unless the platform declares its own:
 * define CAPSULE_HANDOFF_PLATFORM_BASE_TYPES, and include the platform's headers, before
 * this one. Every name of this header's own begins with CAPSULE_HANDOFF_ or PEI_CAPSULE_HANDOFF_,
 * so that it meets no name of a platform's headers. */
#ifndef CAPSULE_HANDOFF_C_H_
#define CAPSULE_HANDOFF_C_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef CAPSULE_HANDOFF_PLATFORM_BASE_TYPES

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef uintptr_t UINTN;
typedef uint16_t CHAR16;
typedef void VOID;

/* UINTN, as UEFI has it: 32 bits on IA32, where the module runs. */
typedef UINTN EFI_STATUS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

/* The IA32 calling convention of UEFI is cdecl. */
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

/* Only ever reached through a pointer here. */
typedef struct EFI_PEI_SERVICES EFI_PEI_SERVICES;

#endif /* CAPSULE_HANDOFF_PLATFORM_BASE_TYPES */

/* {E7AB88F6-150D-453E-9604-83571CDD630E}: PEI_CAPSULE_HANDOFF_PPI, which the module locates
 * (instance 0) to hand the capsule over. An initializer: EFI_GUID Guid = PEI_CAPSULE_HANDOFF_PPI_GUID; */
#define PEI_CAPSULE_HANDOFF_PPI_GUID \
  { 0xE7AB88F6, 0x150D, 0x453E, { 0x96, 0x04, 0x83, 0x57, 0x1C, 0xDD, 0x63, 0x0E } }

/* Takes over the capsule image at CapsuleBase (its EFI_CAPSULE_HEADER first): success or a
 * warning when it takes the capsule, an error (top bit set) when it refuses it, after which
 * the module turns the boot into an ordinary one. */
typedef EFI_STATUS(EFIAPI *PEI_CAPSULE_HANDOFF_HANDLE_CAPSULE)(const EFI_PEI_SERVICES **PeiServices,
                                                               UINT32 CapsuleBase);

typedef struct {
  PEI_CAPSULE_HANDOFF_HANDLE_CAPSULE HandleCapsule;
} PEI_CAPSULE_HANDOFF_PPI;

/* The update variable: "CapsuleUpdateData" of the capsule vendor GUID
 * {711C703F-C285-4B10-A3B0-36ECBD3C8BE2}, 8 bytes, the physical address of the first
 * descriptor of the update capsule's list. The name as a CHAR16 array's initializer, NUL
 * included (C99 has no 16-bit string literal): CHAR16 Name[] = CAPSULE_HANDOFF_VARIABLE_NAME; */
#define CAPSULE_HANDOFF_VARIABLE_NAME \
  { 'C', 'a', 'p', 's', 'u', 'l', 'e', 'U', 'p', 'd', 'a', 't', 'e', 'D', 'a', 't', 'a', 0 }
#define CAPSULE_HANDOFF_VARIABLE_VENDOR_GUID \
  { 0x711C703F, 0xC285, 0x4B10, { 0xA3, 0xB0, 0x36, 0xEC, 0xBD, 0x3C, 0x8B, 0xE2 } }
#define CAPSULE_HANDOFF_VARIABLE_SIZE 8

/* The one status code the module reports, on a malformed descriptor list, with instance 0,
 * the variable's vendor GUID as the caller and no data: EFI_ERROR_CODE | EFI_ERROR_MAJOR,
 * EFI_SOFTWARE_PEI_MODULE | EFI_SW_PEIM_EC_INVALID_CAPSULE_DESCRIPTOR. */
#define CAPSULE_HANDOFF_STATUS_CODE_TYPE 0x80000002u
#define CAPSULE_HANDOFF_STATUS_CODE_VALUE 0x03031001u

/* {C985EBD2-EEB7-41A7-A877-66BA19942AB1}: the name of the module's FFS file, CapsuleHandoffPei. */
#define CAPSULE_HANDOFF_PEI_FILE_GUID \
  { 0xC985EBD2, 0xEEB7, 0x41A7, { 0xA8, 0x77, 0x66, 0xBA, 0x19, 0x94, 0x2A, 0xB1 } }

#ifdef __cplusplus
}
#endif

#endif /* CAPSULE_HANDOFF_C_H_ */
