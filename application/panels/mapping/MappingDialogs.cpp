#include "application/panels/mapping/MappingDialogs.h"

namespace zorvik {

void registerMappingDialogs() { }

} // namespace zorvik
