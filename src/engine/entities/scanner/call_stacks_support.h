// The call-site stacks the code scanner makes (tuples of "main" and "function,digest" texts), each known by the
// hash the interpreter gives it, worked out once when the stack is made from its caller's in one step. A
// state's key holds its whole stack, and a tuple's hash walks every element each time it is asked: with the
// hash known, keys and states hash in constant time at any depth, to the very values the interpreter computes.
#pragma once

#include "host/host.h"

namespace zq::call_stacks {

// `caller` (a stack made or known here) with `element` (a text) after it: a new tuple, or the one made
// before from the same caller and element while that one is still held.
nb::object extended(nb::handle caller, nb::handle element);
// Makes `stack` known (one pass over it) where it is a tuple of texts the table does not hold yet: a stack
// the scanner made by a walk of the frames.
void remember(nb::handle stack);
// hash(stack), as the interpreter gives it.
Py_hash_t hash_of(nb::handle stack);
// hash((object_id, stack)), as the interpreter gives it.
Py_hash_t key_hash(nb::handle object_id, nb::handle stack);
// hash(key) for a key (object_id, stack) of a store.
Py_hash_t key_hash(nb::handle key);
// The stack less its last element, when `stack` was made here from it; invalid otherwise.
nb::object caller_of(nb::handle stack);
// Frees the stacks nothing but the table holds any more (a scan does as it ends, so the stacks of results
// dropped since stay no longer than the next scan).
void drop_unheld();

}  // namespace zq::call_stacks
