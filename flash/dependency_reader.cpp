// The stack machine of a PEI dependency expression, on a fixed stack of the caller's frame.
#include "flash/dependency_reader.h"

namespace {

constexpr UINT32 StackDepth = 64;

struct DEPENDENCY_STACK {
  BOOLEAN Values[StackDepth];
  UINT32 Count;
};

bool Push(DEPENDENCY_STACK *Stack, BOOLEAN Value) {
  if (Stack->Count == StackDepth) {
    return false;
  }
  Stack->Values[Stack->Count++] = Value;
  return true;
}

bool Pop(DEPENDENCY_STACK *Stack, BOOLEAN *Value) {
  if (Stack->Count == 0) {
    return false;
  }
  *Value = Stack->Values[--Stack->Count];
  return true;
}

// Applies a one-byte operator; FALSE on underflow.
bool Apply(DEPENDENCY_STACK *Stack, UINT8 Opcode) {
  BOOLEAN Right;
  BOOLEAN Left;
  if (!Pop(Stack, &Right)) {
    return false;
  }
  if (Opcode == EFI_DEP_NOT) {
    return Push(Stack, Right ? FALSE : TRUE);
  }
  if (!Pop(Stack, &Left)) {
    return false;
  }
  BOOLEAN Value = Opcode == EFI_DEP_AND ? (Left && Right) : (Left || Right);
  return Push(Stack, Value ? TRUE : FALSE);
}

}  // namespace

FLASH_RESULT EvaluatePeiDependency(FLASH_VIEW Expression, PPI_INSTALLED_CHECK IsInstalled, VOID *Context,
                                   BOOLEAN *Satisfied) {
  DEPENDENCY_STACK Stack;
  Stack.Count = 0;
  UINT32 Offset = 0;
  while (Offset < Expression.Size) {
    UINT32 At = Expression.Origin + Offset;
    UINT8 Opcode = ViewRead8(Expression, Offset);
    switch (Opcode) {
      case EFI_DEP_PUSH: {
        if (!ViewHolds(Expression, Offset + 1, sizeof(EFI_GUID))) {
          return FlashFail(FlashTruncated, At, Opcode);
        }
        const EFI_GUID *Guid = reinterpret_cast<const EFI_GUID *>(Expression.Bytes + Offset + 1);
        BOOLEAN Installed = IsInstalled != NULL && IsInstalled(Context, Guid) ? TRUE : FALSE;
        if (!Push(&Stack, Installed)) {
          return FlashFail(FlashDependencyTooDeep, At, Opcode);
        }
        Offset += 1 + sizeof(EFI_GUID);
        break;
      }
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (!Push(&Stack, Opcode == EFI_DEP_TRUE ? TRUE : FALSE)) {
          return FlashFail(FlashDependencyTooDeep, At, Opcode);
        }
        ++Offset;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
      case EFI_DEP_NOT:
        if (!Apply(&Stack, Opcode)) {
          return FlashFail(FlashDependencyUnderflow, At, Opcode);
        }
        ++Offset;
        break;
      case EFI_DEP_END:
        if (Offset + 1 != Expression.Size) {
          return FlashFail(FlashDependencyAfterEnd, At + 1, ViewRead8(Expression, Offset + 1));
        }
        if (Stack.Count != 1) {
          return FlashFail(FlashDependencyNotOneResult, At, Stack.Count);
        }
        *Satisfied = Stack.Values[0];
        return FlashOkResult();
      default:
        return FlashFail(FlashDependencyUnknownOpcode, At, Opcode);
    }
  }
  return FlashFail(FlashDependencyNoEnd, Expression.Origin + Expression.Size);
}
