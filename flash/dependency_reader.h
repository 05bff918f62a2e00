// Evaluating a PEIM's dependency expression against the PPIs a Foundation has installed.
#pragma once

#include "flash/flash_view.h"
#include "records/dependency.h"

// TRUE when a PPI of Guid is installed. Guid points into the expression, at any alignment.
typedef BOOLEAN (*PPI_INSTALLED_CHECK)(VOID *Context, const EFI_GUID *Guid);

// Evaluates Expression (a PEI dependency section's data): PUSH, AND, OR, NOT, TRUE, FALSE
// and a last END; any other opcode is refused with its value. With IsInstalled NULL every
// PPI counts as absent, which checks the expression's form alone.
FLASH_RESULT EvaluatePeiDependency(FLASH_VIEW Expression, PPI_INSTALLED_CHECK IsInstalled, VOID *Context,
                                   BOOLEAN *Satisfied);
