/* What a C compiler makes of pei/capsule_handoff_c.h, measured in C and handed to the C++ test
 * that holds it against the module's own C++ layouts and constants. Plain C, also read as C++. */
#ifndef C_HEADER_LAYOUT_H_
#define C_HEADER_LAYOUT_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  size_t PpiSize;
  size_t HandleCapsuleOffset;
  size_t HandleCapsuleSize;
  size_t GuidSize;
  size_t GuidData1Offset;
  size_t GuidData2Offset;
  size_t GuidData3Offset;
  size_t GuidData4Offset;
  size_t StatusSize;
  size_t Char16Size;
  uint8_t PpiGuid[16];
  uint8_t VariableVendorGuid[16];
  uint8_t FileGuid[16];
  uint16_t VariableName[32];
  size_t VariableNameUnits; /* NUL included */
  uint32_t VariableSize;
  uint32_t StatusCodeType;
  uint32_t StatusCodeValue;
  int RefusalIsError;
} C_HEADER_LAYOUT;

/* The header with its own base types, and with a platform's. */
void MeasureCHeaderOwnTypes(C_HEADER_LAYOUT *Layout);
void MeasureCHeaderPlatformTypes(C_HEADER_LAYOUT *Layout);

#ifdef __cplusplus
}
#endif

#endif /* C_HEADER_LAYOUT_H_ */
