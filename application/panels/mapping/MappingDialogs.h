// The tempo and slice-map dialogs, opened by name through the dialog
// registry (application/forms/Dialogs.h).
#pragma once

namespace zorvik {

void registerMappingDialogs();

} // namespace zorvik
