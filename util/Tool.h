// Tool: the ground floor every unit leans on, in four pieces by job:
// ToolMemory (heap blocks, the wipe of secrets), ToolText (bounded copies,
// texts and numbers), ToolFile (files, random bytes, identifiers,
// libraries) and ToolConsole (status lines). Including Tool.h gives them all.
#pragma once

#include "util/ToolConsole.h"
#include "util/ToolFile.h"
#include "util/ToolMemory.h"
#include "util/ToolText.h"
