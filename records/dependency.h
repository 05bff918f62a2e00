// The opcodes of a dependency expression, and the PPI a PEIM that needs permanent memory
// waits for.
#pragma once

#include "records/base_types.h"
#include "records/guid.h"

inline constexpr UINT8 EFI_DEP_BEFORE = 0x00;
inline constexpr UINT8 EFI_DEP_AFTER = 0x01;
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;
inline constexpr UINT8 EFI_DEP_AND = 0x03;
inline constexpr UINT8 EFI_DEP_OR = 0x04;
inline constexpr UINT8 EFI_DEP_NOT = 0x05;
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_FALSE = 0x07;
inline constexpr UINT8 EFI_DEP_END = 0x08;
inline constexpr UINT8 EFI_DEP_SOR = 0x09;

// {F894643D-C449-42D1-8EA8-85BDD8C65BDE}: installed once permanent memory is there.
inline constexpr EFI_GUID EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
