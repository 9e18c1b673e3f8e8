/* The fixture of the C test: an op list as a connection would hand it out. */
#ifndef QUENDALITH_TESTS_PIPELINE_C_FIXTURE_H
#define QUENDALITH_TESTS_PIPELINE_C_FIXTURE_H

#include "quendalith/c_worker.h"

#ifdef __cplusplus
#define PIPELINE_C_NAME(name) worker::c::name
extern "C" {
#else
#define PIPELINE_C_NAME(name) name
#endif

/* An op list with, in order, an add-component, a component-update, a
 * command-request (index 2) and a command-response (index 3) op of
 * component 54, each made from a schema object whose int32 field 1 is
 * `value` and deserialised through `vtable`. */
PIPELINE_C_NAME(Worker_OpList) *
    PipelineCTest_MakeOpList(const PIPELINE_C_NAME(Worker_ComponentVtable) * vtable,
                             int32_t value);

#ifdef __cplusplus
}
#endif

#endif
