// qo/qo.h alone in a C++ file: it declares the exports with its own types.
#include "qo/qo.h"

static_assert(sizeof(qo_CMsg) == 256, "one record");
qo_CreateObjectFn g_create = &CreateObject;
