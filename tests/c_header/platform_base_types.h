/* A platform's own UEFI base types, as its headers might declare them, for the build of the C
 * header that takes them instead of its own. EFI_GUID is a type of its own here: had the header
 * declared its EFI_GUID as well, C99 would refuse the second typedef. */
#ifndef PLATFORM_BASE_TYPES_H_
#define PLATFORM_BASE_TYPES_H_

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef unsigned long UINTN;
typedef unsigned short CHAR16;
#define VOID void
typedef UINTN EFI_STATUS;

struct PLATFORM_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
typedef struct PLATFORM_GUID EFI_GUID;

#define EFIAPI

struct PLATFORM_PEI_SERVICES;
typedef struct PLATFORM_PEI_SERVICES EFI_PEI_SERVICES;

#endif /* PLATFORM_BASE_TYPES_H_ */
