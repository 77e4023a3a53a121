// qo/msg.h after windows.h (see heap_lookup_test.cpp).
#include <windows.h>

#include "qo/msg.h"

namespace {
[[maybe_unused]] qo::MsgBlock* (*const g_newBlock)(qo::MsgHook, void*, void*) =
    &qo::NewMsgBlock;
}  // namespace
