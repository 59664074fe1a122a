/*
 * Hands out the address of one externally defined table, never null.
 */
#include "resources/ProgramResources.h"

extern const oslayer::ResourceTable zorvikProgramResourceTable;

oslayer::ModuleHandle programResources()
{
    return &zorvikProgramResourceTable;
}
