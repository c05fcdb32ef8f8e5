// What the core keeps per thread for later use: the parser's emptied tree blocks and the spare
// blocks of strands' contexts. A test that counts the heap's live blocks drops them first, since
// they are no leak.
#pragma once

#include "frontend/ast.h"
#include "interpreter/context.h"

inline void drop_thread_caches() {
    vesk::NodeArena::drop_cached_blocks();
    vesk::ExecutionContext::drop_spare_blocks();
}
