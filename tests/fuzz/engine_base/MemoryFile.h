// A read-only File over a copy of a fuzz input: the tests' in-memory file.
#pragma once

#include "Engine/Samples/containers/BytesFile.h"

namespace zorvik::fuzz {

using MemoryFile = test::BytesFile;

} // namespace zorvik::fuzz
