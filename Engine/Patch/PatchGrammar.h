// The grammar of patch text: a bank (multi), a program (instrument), a module
// preset or a drum kit, behind an XML declaration. Element and attribute order
// are fixed; an element out of place is a syntax error.
//
// A recursive-descent parser with two tokens of lookahead; its depth is fixed
// by the grammar (lists are loops), so no input can deepen it. The first
// syntax error is reported once, with line and column, through the loader's
// error report; from then on no action runs and the rest of the input is
// drained.
#pragma once

namespace zorvik {

class PatchLoader;
class PatchScanner;

/// 0 when the document was accepted, 1 after a syntax error.
int parsePatchText(PatchScanner& scanner, PatchLoader& loader);

} // namespace zorvik
