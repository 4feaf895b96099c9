#pragma once

#include "service/helper.h"

// What tests read and run on a helper's operations queue, where the session lives.
inline Helper::Session sessionOf(Helper& helper) {
    Helper::Session copy;
    helper.queue().sync([&] { copy = helper.session(); });
    return copy;
}

// One monitor tick, as the timer runs it.
inline void tickOf(Helper& helper) {
    helper.queue().sync([&] { helper.monitorTick(); });
}
