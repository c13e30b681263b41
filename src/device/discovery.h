// Network-wide search: Tessel_search_go collects one result per answering
// device, Tessel_search_get / Tessel_search_get_Ex hand them out oldest first.
#pragma once

#include <cstdint>

namespace nuv {

// True while Tessel_search_go collects answers: every search answer then goes
// to the results and none to a waiting connect. Read without a lock.
bool search_running();

// The branch of search_callback during a search: keeps the first answer of
// each device, in arrival order. An answer without a record, a repeated
// answer and one that cannot be stored (no memory) are dropped. Returns false,
// having kept nothing, when the search ended before the answer could be
// added; the caller then treats it as an answer outside a search.
bool collect_search_answer(uint32_t dev_id, const uint8_t *record);


}  // namespace nuv
